// The typed bus kit without a bus: signatures, values and their checks, interface descriptions, sandbox
// files, and the shipped interface file.
#include "platform/bus_value.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bus_caller.h"
#include "platform/bus_interface.h"
#include "tests/platform/introspection_shape.h"
#include "tests/support/child_process.h"

namespace messaging_test {
namespace {

// These tests feed the kit's checks and parsers with good and bad input, with no bus connection.
// Most are tables in which a null fault, or a non-null application id, marks a row that must be
// accepted. For a refused row the test looks for the fault as a part of the reported reason, so
// the wording around it may change but the named cause may not. The later tests go beyond tables:
// they read the sandbox of real processes and compare the shipped interface file with fixed member
// counts.
TEST(BusSignatureTest, ASignatureSplitsIntoItsCompleteTypesOrIsRefusedWithItsFault) {
  struct Case {
    const char* signature;
    std::vector<std::string> types;
    const char* fault;  // null: accepted
  };
  // Both strings nest 33 levels, one more than the 32 allowed for arrays and for structs. They are
  // named variables because the table keeps only their c_str() pointers, which must stay valid
  // while the loop runs.
  const std::string deep_arrays = std::string(33, 'a') + "i";
  const std::string deep_structs = std::string(33, '(') + "i" + std::string(33, ')');
  const std::vector<Case> cases = {
      {"", {}, nullptr},
      {"sa{sv}adad", {"s", "a{sv}", "ad", "ad"}, nullptr},
      {"aa{sv}(ud)vh", {"aa{sv}", "(ud)", "v", "h"}, nullptr},
      {"a{s(ai)}", {"a{s(ai)}"}, nullptr},
      {"a", {}, "signature \"a\": a type is missing at the end"},
      {"()", {}, "signature \"()\": a struct holds at least one field"},
      {"(ii", {}, "signature \"(ii\": a struct is not closed"},
      {"a{vs}", {}, "signature \"a{vs}\": a dictionary's key must be of a basic type"},
      {"a{sss}", {}, "signature \"a{sss}\": a dictionary entry holds a key and one value"},
      {"{sv}", {}, "signature \"{sv}\": '{' is not a type"},
      {"iz", {}, "signature \"iz\": 'z' is not a type"},
      {deep_arrays.c_str(), {}, "arrays nest deeper than 32"},
      {deep_structs.c_str(), {}, "structs nest deeper than 32"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> types;
    std::string why;
    status_t status = split_bus_signature(c.signature, &types, &why);
    if (c.fault == nullptr) {
      EXPECT_EQ(status, B_OK) << c.signature << ": " << why;
      EXPECT_EQ(types, c.types) << c.signature;
    } else {
      EXPECT_EQ(status, B_BAD_VALUE) << c.signature;
      EXPECT_NE(why.find(c.fault), std::string::npos) << c.signature << ": " << why;
      // A refusal leaves no partial result: "iz" yields nothing, although its "i" is a complete
      // type.
      EXPECT_TRUE(types.empty());
    }
  }
}

// Each typed Add is read back by the Find of the same type. The variables start with values other
// than the stored ones, so a Find that wrote nothing would show.
TEST(BusValueTest, ADictionaryIsReadByKeyAndType) {
  BBusValue dict = BBusValue::Dictionary();
  ASSERT_EQ(dict.Signature(), "a{sv}");
  EXPECT_EQ(dict.AddString("origin", "trained"), B_OK);
  EXPECT_EQ(dict.AddUInt32("passes", 806), B_OK);
  EXPECT_EQ(dict.AddDouble("error", 0.0084), B_OK);
  EXPECT_EQ(dict.AddBool("stopped_at_bound", false), B_OK);
  EXPECT_EQ(dict.AddInt32("generation", -1), B_OK);
  // A default-constructed value has no type, so there is nothing to put into the entry's variant.
  EXPECT_EQ(dict.AddValue("none", BBusValue()), B_BAD_VALUE);
  std::string origin;
  uint32 passes = 0;
  double error = 0;
  bool stopped = true;
  int32 generation = 0;
  EXPECT_EQ(dict.FindString("origin", &origin), B_OK);
  EXPECT_EQ(origin, "trained");
  EXPECT_EQ(dict.FindUInt32("passes", &passes), B_OK);
  EXPECT_EQ(passes, 806u);
  EXPECT_EQ(dict.FindDouble("error", &error), B_OK);
  EXPECT_EQ(error, 0.0084);
  EXPECT_EQ(dict.FindBool("stopped_at_bound", &stopped), B_OK);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(dict.FindInt32("generation", &generation), B_OK);
  EXPECT_EQ(generation, -1);
  // A number is not read as another kind of number, and nothing is found in what is not a dictionary.
  EXPECT_EQ(dict.FindInt32("passes", &generation), B_BAD_TYPE);
  EXPECT_EQ(dict.FindDouble("passes", &error), B_BAD_TYPE);
  EXPECT_EQ(dict.FindString("layers", &origin), B_NAME_NOT_FOUND);
  BBusValue list = BBusValue::Array("s");
  // The errors tell two mistakes apart: B_NOT_ALLOWED means this kind of value does not support
  // the operation, B_BAD_TYPE that the container is right but the item or key does not fit.
  EXPECT_EQ(list.FindString("origin", &origin), B_NOT_ALLOWED);
  EXPECT_EQ(list.AddString("origin", "x"), B_NOT_ALLOWED);
  EXPECT_EQ(list.AddItem(BBusValue::Int32(1)), B_BAD_TYPE);
  EXPECT_EQ(list.AddItem(BBusValue::String("x")), B_OK);
  EXPECT_EQ(BBusValue::Int32(1).AddItem(BBusValue::Int32(1)), B_NOT_ALLOWED);
  // The dictionary is a{sv}, so the variant fits but the int32 key does not.
  EXPECT_EQ(dict.AddEntry(BBusValue::Int32(1), BBusValue::Variant(BBusValue::Int32(1))), B_BAD_TYPE);
}

// Building a bad value succeeds; check_bus_value is what finds the fault.
TEST(BusValueTest, AValueThatCannotTravelIsNamed) {
  struct Case {
    BBusValue value;
    const char* fault;  // null: it travels
  };
  // An array of string arrays, with the bad string two levels down, so the check has to descend to
  // find it.
  BBusValue nested = BBusValue::Array("as");
  BBusValue inner = BBusValue::Array("s");
  // The length 3 is given because a plain literal would end at the NUL and leave just "a".
  inner.AddItem(BBusValue::String(std::string("a\0b", 3)));
  nested.AddItem(inner);
  // Byte positions count from 0 and name the start of the bad sequence: in "caf\xc3" the letters
  // take bytes 0 to 2, so the fault is at byte 3.
  const std::vector<Case> cases = {
      {BBusValue::String("caf\xc3\xa9 \xf0\x9f\x98\x80"), nullptr},
      {BBusValue::String("caf\xc3"), "is not valid UTF-8 at byte 3"},
      {BBusValue::String("\xc0\xaf"), "is not valid UTF-8 at byte 0"},        // overlong
      {BBusValue::String("\xed\xa0\x80"), "is not valid UTF-8 at byte 0"},    // a surrogate
      {BBusValue::String("\xef\xbf\xbe"), "is not valid UTF-8 at byte 0"},    // a noncharacter
      {nested, "holds a NUL at byte 1"},
      {BBusValue::ObjectPath("/org/cogniflux/learn/1"), nullptr},
      {BBusValue::ObjectPath("/org/"), "is not an object path"},
      {BBusValue::ObjectPath("learn"), "is not an object path"},
      {BBusValue::TypeSignature("a{"), "a type is missing at the end"},
      {BBusValue::Descriptor(-1), "a value is missing"},
      {BBusValue::Variant(BBusValue::String("\xff")), "is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::string why;
    status_t status = check_bus_value(c.value, &why);
    if (c.fault == nullptr) {
      EXPECT_EQ(status, B_OK) << why;
    } else {
      EXPECT_EQ(status, B_BAD_VALUE) << c.fault;
      EXPECT_NE(why.find(c.fault), std::string::npos) << why;
    }
  }
}

// A zero is built from the signature's structure: "(ud)" becomes a struct of 0 and 0.0, while
// arrays and dictionaries have no items.
TEST(BusValueTest, TheZeroOfASignatureIsEmptyAllThrough) {
  EXPECT_EQ(BBusValue::Zero("u"), BBusValue::UInt32(0));
  EXPECT_EQ(BBusValue::Zero("s"), BBusValue::String(""));
  EXPECT_EQ(BBusValue::Zero("a{sv}"), BBusValue::Dictionary());
  EXPECT_EQ(BBusValue::Zero("ad").CountItems(), 0);
  EXPECT_EQ(BBusValue::Zero("(ud)"), BBusValue::Struct({BBusValue::UInt32(0), BBusValue::Double(0)}));
  // Zero and Array take exactly one complete type, and "ii" is two. A descriptor has no zero to
  // stand for it, and a struct needs at least one field.
  EXPECT_FALSE(BBusValue::Zero("ii").IsValid());
  EXPECT_FALSE(BBusValue::Zero("h").IsValid());
  EXPECT_FALSE(BBusValue::Array("ii").IsValid());
  EXPECT_FALSE(BBusValue::Struct({}).IsValid());
}

// Builds a description with no handler and no flags. The accepted row below uses it too, so the
// check does not demand a handler.
bus_method_info Method(const char* name, const char* in, const char* in_names, const char* out = "",
                       const char* out_names = "") {
  return {name, in, in_names, out, out_names, nullptr, 0};
}

TEST(BusInterfaceTest, ADescriptionThatCannotBeServedIsNamed) {
  struct Case {
    bus_interface_info info;
    const char* fault;
  };
  // In the accepted row "sia{sv}" splits into s, i and a{sv}, matching three names. The row with
  // "si" has two types and one name. Methods and signals share one set of names, so a signal
  // called Think clashes with the method.
  const std::vector<Case> cases = {
      {{"org.cogniflux.Example1", {Method("Think", "sia{sv}", "application generation options", "ad", "outputs")},
        {{"Stored", "s", "application"}}, {{"Version", "s", B_BUS_PROPERTY_CONST}}},
       nullptr},
      {{"cogniflux", {}, {}, {}}, "\"cogniflux\" is not a valid interface name"},
      {{"org.cogniflux.Example1", {Method("Think-It", "", "")}, {}, {}}, "Think-It (method): not a valid member name"},
      {{"org.cogniflux.Example1", {Method("Think", "si", "application")}, {}, {}}, "2 types but 1 argument names"},
      {{"org.cogniflux.Example1", {Method("Think", "s", "application", "a{", "x")}, {}, {}},
       "Think out: signature \"a{\""},
      {{"org.cogniflux.Example1", {Method("Think", "", "")}, {{"Think", "", ""}}, {}}, "Think (signal): described twice"},
      {{"org.cogniflux.Example1", {}, {}, {{"Counts", "uu", 0}}}, "Counts: a property has one complete type"},
  };
  for (const Case& c : cases) {
    std::string why;
    status_t status = check_bus_interface(c.info, &why);
    if (c.fault == nullptr) {
      EXPECT_EQ(status, B_OK) << why;
    } else {
      EXPECT_EQ(status, B_BAD_VALUE) << c.fault;
      EXPECT_NE(why.find(c.fault), std::string::npos) << why;
    }
  }
}

TEST(BusCallerTest, AnApplicationIdIsCheckedAsThePortalsCheckIt) {
  // The accepted ids cover an underscore and a digit after the first letter, a hyphen inside an
  // element, and the shortest form, two elements of one letter.
  for (const char* good : {"org.example.App", "org.example.App_2", "io.git-hub.x", "a.b"}) {
    EXPECT_TRUE(is_valid_app_id(good)) << good;
  }
  // The prefix of 4 characters and 252 more make 256, one over the 255 that a D-Bus name may have.
  const std::string too_long = "org." + std::string(252, 'x');
  // Besides the length, these break one rule each: empty, a single element, an empty element in
  // the middle, at the start or at the end, a leading digit, a space, and a letter outside ASCII.
  for (const std::string& bad : {std::string(""), std::string("App"), std::string("org..App"), std::string(".org.App"),
                                 std::string("org.App."), std::string("org.2App"), std::string("org.Ap p"),
                                 std::string("org.Äpp"), too_long}) {
    EXPECT_FALSE(is_valid_app_id(bad)) << bad;
  }
}

TEST(BusCallerTest, TheSandboxFileNamesItsApplicationOrRuntime) {
  struct Case {
    const char* text;
    const char* app_id;  // null: refused
    const char* fault;
  };
  // The accepted rows fix how the file is read: spaces around a key and a trailing carriage return
  // are dropped, names in other groups are ignored, a [Runtime] group takes precedence over
  // [Application], and the first of two equal keys counts.
  const std::vector<Case> cases = {
      {"[Application]\nname=org.example.App\nruntime=runtime/org.example.Platform/x86_64/1\n", "org.example.App",
       nullptr},
      {"# a comment\n\n[Instance]\nname=nope\n[Application]\n name = org.example.App \r\n", "org.example.App", nullptr},
      {"[Application]\nname=org.example.App\n[Runtime]\nname=org.example.Platform\n", "org.example.Platform", nullptr},
      {"[Application]\nname=org.example.First\nname=org.example.Second\n", "org.example.First", nullptr},
      {"", nullptr, "names no application in [Application]"},
      {"[Runtime]\nruntime=x\n", nullptr, "names no application in [Runtime]"},
      {"[Application]\nname=not an id\n", nullptr, "names \"not an id\", which is not a valid application id"},
      {"[Application\nname=org.example.App\n", nullptr, "a group line that is not closed"},
      {"[Application]\njust words\n", nullptr, "neither a group nor a key"},
  };
  for (const Case& c : cases) {
    std::string app_id;
    std::string why;
    status_t status = parse_sandbox_info(c.text, &app_id, &why);
    if (c.app_id != nullptr) {
      EXPECT_EQ(status, B_OK) << c.text << why;
      EXPECT_EQ(app_id, c.app_id);
    } else {
      EXPECT_EQ(status, B_BAD_VALUE) << c.text;
      EXPECT_NE(why.find(c.fault), std::string::npos) << why;
    }
  }
}

TEST(BusCallerTest, AProcessOnTheHostHasNoSandboxAndAGoneOneIsSaidToBeGone) {
  // Starts non-empty, so the empty result shows that the function wrote it: success with an empty
  // id means there is no sandbox.
  std::string app_id = "x";
  EXPECT_EQ(read_sandbox_app_id(getpid(), &app_id), B_OK);
  EXPECT_EQ(app_id, "");
  // A process that has ended and been reaped.
  test_support::ChildProcess child;
  ASSERT_TRUE(child.Start("true", {}));
  // The id is kept before the wait. The wait is needed because a process that has ended but is not
  // yet reaped still holds its id.
  const pid_t gone = child.Pid();
  child.Wait();
  std::string why;
  EXPECT_EQ(read_sandbox_app_id(gone, &app_id, &why), B_BAD_TEAM_ID);
  EXPECT_EQ(why, "process " + std::to_string(gone) + " is gone");
  // Zero is no process's id here and gets the same error as a process that is gone.
  EXPECT_EQ(read_sandbox_app_id(0, &app_id), B_BAD_TEAM_ID);
}

TEST(DbusApiFileTest, TheInterfaceFileDocumentsEveryMemberAndReads) {
  const std::string xml = test_support::ReadWholeFile(DBUS_API_XML);
  // Stops early with the path if the file could not be read, since an empty text would make the
  // checks below meaningless.
  ASSERT_FALSE(xml.empty()) << DBUS_API_XML;
  EXPECT_EQ(MissingDocStrings(xml), std::vector<std::string>{});
  IntrospectionShape shape;
  std::string why;
  ASSERT_TRUE(ReadIntrospectionShape(xml, &shape, &why)) << why;
  ASSERT_EQ(shape.size(), 2u);
  // Each sum counts the interface itself first, giving 32 entries here and 10 for Learn. Adding or
  // removing a member in the file means changing the matching number.
  EXPECT_EQ(shape["org.cogniflux.Cogniflux1"].size(), 1u + 23 + 2 + 6);  // the interface, methods, signals, properties
  EXPECT_EQ(shape["org.cogniflux.Cogniflux1.Learn"].size(), 1u + 1 + 1 + 7);
  // An element without its documentation is found.
  std::string undocumented = xml;
  // The 22 is the length of the tag being replaced. Cancel becomes an empty element, and the new
  // Gone takes over its documentation and end tag, so the XML stays well formed and only Cancel is
  // reported.
  undocumented.replace(undocumented.find("<method name=\"Cancel\">"), 22, "<method name=\"Cancel\"/><method name=\"Gone\">");
  EXPECT_EQ(MissingDocStrings(undocumented),
            std::vector<std::string>{"interface org.cogniflux.Cogniflux1.Learn method Cancel"});
}

}  // namespace
}  // namespace messaging_test
