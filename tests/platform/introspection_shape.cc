/*
 * Parses D-Bus introspection XML into a small element tree and derives two things from it: a map
 * of comparable text lines per interface, and a list of what lacks documentation. Both start with
 * a Reader that walks the text once through a single byte position. The map is built so that two
 * descriptions of the same contract give equal strings, with defaults written out and lines
 * sorted. The comparison then needs no XML, but it relies on that sorting.
 */
#include "tests/platform/introspection_shape.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

namespace messaging_test {

namespace {

// One parsed tag. Text between tags is not kept, so name, attributes and children are all that
// later steps can see.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  // Owned by the parent, so the whole tree goes when the root does. Document order is kept, which
  // Arguments needs.
  std::vector<std::unique_ptr<Element>> children;

  // An absent attribute and one given as empty both come back as "", so callers cannot tell them
  // apart.
  std::string Attribute(const std::string& key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? "" : it->second;
  }
};

// A reader of the XML that introspection uses: elements, attributes, comments, the declaration and the
// doctype; text between elements is skipped.
class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}

  bool Read(Element* root, std::string* error) {
    // SkipMisc also runs after the root, so a trailing comment is accepted while a second element
    // is refused before it can overwrite the first.
    bool have_root = false;
    while (SkipMisc()) {
      if (have_root) return Fail("more than one root element", error);
      if (!ReadElement(root, error)) return false;
      have_root = true;
    }
    // SkipMisc returns false both at a normal end of text and after an unclosed construct; error_
    // is set only in the second case.
    if (!error_.empty()) return Fail(error_, error);
    if (!have_root) return Fail("no root element", error);
    return true;
  }

 private:
  bool Fail(const std::string& why, std::string* error) {
    *error = why + " (at byte " + std::to_string(at_) + ")";
    return false;
  }
  void SkipSpace() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
  }
  // Skips space, comments, the declaration and the doctype; true when an element starts next.
  bool SkipMisc() {
    for (;;) {
      while (at_ < s_.size() && s_[at_] != '<') ++at_;  // text
      if (at_ >= s_.size()) return false;
      // This test must come before the one for "<!", which ends at the first '>': "<!-- a > b -->"
      // would otherwise stop in the middle of the comment.
      if (s_.compare(at_, 4, "<!--") == 0) {
        size_t end = s_.find("-->", at_);
        if (end == std::string::npos) return Stop("a comment is not closed");
        at_ = end + 3;
      } else if (s_.compare(at_, 2, "<?") == 0) {
        size_t end = s_.find("?>", at_);
        if (end == std::string::npos) return Stop("a declaration is not closed");
        at_ = end + 2;
      } else if (s_.compare(at_, 2, "<!") == 0) {
        size_t end = s_.find('>', at_);
        if (end == std::string::npos) return Stop("a doctype is not closed");
        at_ = end + 1;
      } else {
        return true;
      }
    }
  }
  // Records the reason for Read or ReadElement to report, since SkipMisc has no error parameter.
  // The position moves to the end of the text, so the byte number in the message is the text's
  // length.
  bool Stop(const std::string& why) {
    error_ = why;
    at_ = s_.size();
    return false;
  }
  // Returns an empty string without moving when no name character is here; the callers turn that
  // into an error.
  std::string Name() {
    size_t start = at_;
    while (at_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_])) || s_[at_] == '_' ||
                               s_[at_] == '-' || s_[at_] == '.' || s_[at_] == ':')) {
      ++at_;
    }
    return s_.substr(start, at_ - start);
  }
  // One pass over the raw value, and what was decoded is not looked at again: "&amp;lt;" becomes
  // "&lt;", not "<".
  static std::string Decode(const std::string& raw) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
    std::string out;
    for (size_t i = 0; i < raw.size();) {
      bool replaced = false;
      for (const auto& [entity, c] : kEntities) {
        if (raw.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          out.push_back(c);
          i += std::char_traits<char>::length(entity);
          replaced = true;
          break;
        }
      }
      if (!replaced) out.push_back(raw[i++]);
    }
    return out;
  }
  // Expects the position to be on '<'. On success it is just past the element's end, so the caller
  // can go on with the next sibling; on failure *error is already filled in.
  bool ReadElement(Element* element, std::string* error) {
    ++at_;  // '<'
    element->name = Name();
    if (element->name.empty()) return Fail("an element without a name", error);
    for (;;) {
      SkipSpace();
      if (at_ >= s_.size()) return Fail("<" + element->name + "> is not closed", error);
      if (s_.compare(at_, 2, "/>") == 0) {
        at_ += 2;
        return true;
      }
      if (s_[at_] == '>') {
        ++at_;
        break;
      }
      std::string key = Name();
      SkipSpace();
      // The bounds test has to precede the s_[at_] test, because SkipSpace may have reached the
      // end of the text.
      if (key.empty() || at_ >= s_.size() || s_[at_] != '=') return Fail("a bad attribute in <" + element->name + ">", error);
      ++at_;
      SkipSpace();
      if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\'')) return Fail("an attribute without quotes", error);
      char quote = s_[at_++];
      // Looks for the same quote that opened the value, so the other kind may stand inside it.
      size_t end = s_.find(quote, at_);
      if (end == std::string::npos) return Fail("an attribute is not closed", error);
      // emplace leaves an existing key alone and reports false, which is how a repeated attribute
      // is found.
      if (!element->attributes.emplace(key, Decode(s_.substr(at_, end - at_))).second) {
        return Fail("attribute " + key + " given twice", error);
      }
      at_ = end + 1;
    }
    for (;;) {
      if (!SkipMisc()) {
        if (!error_.empty()) return Fail(error_, error);
        return Fail("<" + element->name + "> has no end tag", error);
      }
      // SkipMisc stops at an end tag as well as a start tag, so this is checked before the tag is
      // read as a child.
      if (s_.compare(at_, 2, "</") == 0) {
        at_ += 2;
        std::string name = Name();
        SkipSpace();
        if (name != element->name || at_ >= s_.size() || s_[at_] != '>') {
          return Fail("</" + name + "> closes <" + element->name + ">", error);
        }
        ++at_;
        return true;
      }
      auto child = std::make_unique<Element>();
      // The child has already written its message with a byte position; calling Fail again would
      // add a second one.
      if (!ReadElement(child.get(), error)) return false;
      element->children.push_back(std::move(child));
    }
  }

  // A reference, not a copy: the text must outlive the Reader.
  const std::string& s_;
  size_t at_ = 0;
  std::string error_;
};

const std::set<std::string> kStandardInterfaces = {
    "org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Properties",
    "org.freedesktop.DBus.ObjectManager"};

constexpr const char* kDocString = "org.gtk.GDBus.DocString";
constexpr const char* kEmitsChanged = "org.freedesktop.DBus.Property.EmitsChangedSignal";

// The annotations that belong to the contract, as " @name=value", sorted; EmitsChangedSignal for properties
// always, "true" when not given.
std::string Annotations(const Element& element, bool is_property) {
  std::vector<std::string> kept;
  bool emits_given = false;
  for (const auto& child : element.children) {
    if (child->name != "annotation") continue;
    const std::string name = child->Attribute("name");
    if (name.rfind("org.freedesktop.DBus.", 0) != 0) continue;  // documentation, the bus library's own
    if (name == kEmitsChanged) emits_given = true;
    kept.push_back(" @" + name + "=" + child->Attribute("value"));
  }
  // Writing the default out makes a property without the annotation equal to one that states
  // "true".
  if (is_property && !emits_given) kept.push_back(std::string(" @") + kEmitsChanged + "=true");
  std::sort(kept.begin(), kept.end());
  std::string joined;
  for (const std::string& each : kept) joined += each;
  return joined;
}

// Builds "(in i a, out i sum)" for a method and "(s text)" for a signal. Arguments stay in
// document order, since their order is part of the contract, and a method argument without a
// direction is written as "in".
std::string Arguments(const Element& member, bool is_signal) {
  std::string joined;
  for (const auto& child : member.children) {
    if (child->name != "arg") continue;
    if (!joined.empty()) joined += ", ";
    std::string direction = is_signal ? "" : child->Attribute("direction");
    if (!is_signal && direction.empty()) direction = "in";
    joined += (direction.empty() ? "" : direction + " ") + child->Attribute("type") + " " + child->Attribute("name");
  }
  return "(" + joined + ")";
}

// Walks the tree and adds a path such as "interface a.B method Add arg x" for each undocumented
// element. Other elements, such as node, add nothing to the path but are still searched. An
// undocumented parent is listed before its children and does not hide them. A doc string with an
// empty value counts as missing.
void CollectMissing(const Element& element, const std::string& where, std::vector<std::string>* missing) {
  static const std::set<std::string> kDocumented = {"interface", "method", "signal", "property", "arg"};
  std::string here = where;
  if (kDocumented.count(element.name) != 0) {
    here += (where.empty() ? "" : " ") + element.name + " " + element.Attribute("name");
    bool documented = std::any_of(element.children.begin(), element.children.end(), [](const auto& child) {
      return child->name == "annotation" && child->Attribute("name") == kDocString && !child->Attribute("value").empty();
    });
    if (!documented) missing->push_back(here);
  }
  for (const auto& child : element.children) CollectMissing(*child, here, missing);
}

}  // namespace

// *shape is cleared only once the XML has parsed and the root is a node, so a failed call leaves
// its old content.
bool ReadIntrospectionShape(const std::string& xml, IntrospectionShape* shape, std::string* error) {
  Element root;
  if (!Reader(xml).Read(&root, error)) return false;
  if (root.name != "node") {
    *error = "the root element is <" + root.name + ">, not <node>";
    return false;
  }
  shape->clear();
  for (const auto& interface : root.children) {
    if (interface->name != "interface") continue;
    const std::string name = interface->Attribute("name");
    if (kStandardInterfaces.count(name) != 0) continue;
    // Creates the entry even for an interface without members, so CompareShapes can see that it
    // exists.
    std::vector<std::string>& members = (*shape)[name];
    // A line for the interface itself, so that a difference in its own annotations shows up too.
    members.push_back("interface" + Annotations(*interface, false));
    for (const auto& member : interface->children) {
      const std::string member_name = member->Attribute("name");
      if (member->name == "method" || member->name == "signal") {
        members.push_back(member->name + " " + member_name + Arguments(*member, member->name == "signal") +
                          Annotations(*member, false));
      } else if (member->name == "property") {
        members.push_back("property " + member_name + " " + member->Attribute("type") + " " +
                          member->Attribute("access") + Annotations(*member, true));
      }
    }
    // CompareShapes searches these lines with binary_search, which needs them sorted.
    std::sort(members.begin(), members.end());
  }
  return true;
}

// Each pass finds what its first shape has and the second lacks, so two are needed. Lines match
// whole: if Add takes an "i" live and a "u" in the file, both versions are listed, one per side.
// An interface missing from one side gives a single line, not one per member.
std::vector<std::string> CompareShapes(const IntrospectionShape& live, const IntrospectionShape& file) {
  std::vector<std::string> differences;
  auto one_side = [&differences](const IntrospectionShape& a, const IntrospectionShape& b, const char* label) {
    for (const auto& [interface, members] : a) {
      auto other = b.find(interface);
      if (other == b.end()) {
        differences.push_back(std::string("only in ") + label + ": interface " + interface);
        continue;
      }
      for (const std::string& member : members) {
        if (!std::binary_search(other->second.begin(), other->second.end(), member)) {
          differences.push_back(std::string("only in ") + label + ": " + interface + ": " + member);
        }
      }
    }
  };
  one_side(live, file, "live");
  one_side(file, live, "file");
  return differences;
}

std::vector<std::string> MissingDocStrings(const std::string& xml) {
  Element root;
  std::string error;
  // A parse failure comes back as the one entry of the list, so an empty result means the XML was
  // read and nothing was missing.
  if (!Reader(xml).Read(&root, &error)) return {"the XML does not read: " + error};
  std::vector<std::string> missing;
  CollectMissing(root, "", &missing);
  return missing;
}

}  // namespace messaging_test
