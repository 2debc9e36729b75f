#include "platform/query.h"

#include <set>
#include <utility>

#include "platform/catalogue.h"

struct BQuery::Found {
  CatalogueFile file;
};

namespace {

constexpr size_t kMaxItems = 1000;

// A compiled part of the predicate: SQL made of fixed fragments only, and the values for its parameters
// in the order they appear.
struct Expression {
  std::string sql;
  std::vector<BoundValue> values;
  // A single comparison also has the form that checks one file (f.id) through the attributes' primary key,
  // and a rank of how few files its index range is likely to hold: 3 for an exact string, 2 for an exact
  // number, 1 for a range, 0 for what the index cannot narrow.
  std::string checked_sql;
  int rank = -1;
};

// The terms of a conjunction, left to right: the comparisons and the other expressions it joins.
struct Conjunction {
  std::vector<Expression> terms;
};

struct StackEntry {
  const BQuery::Item* operand = nullptr;  // an attribute or a value not yet compared
  Expression expression;
  Conjunction conjunction;  // the terms of an expression made by B_AND alone (empty otherwise)
};

// The terms of an entry as the conjunction it is (a comparison or another expression is one term).
Conjunction terms_of(StackEntry&& entry) {
  if (!entry.conjunction.terms.empty()) return std::move(entry.conjunction);
  Conjunction single;
  single.terms.push_back(std::move(entry.expression));
  return single;
}

// A conjunction driven by its most selective indexed comparison: that one picks the files from the index
// of values (ties go to the first pushed), and each other comparison is checked per picked file through the
// attributes' primary key, so that a term every file matches costs one look-up per file found, not a list
// of the whole volume.
Expression driven(Conjunction conjunction) {
  size_t driver = conjunction.terms.size();
  for (size_t i = 0; i < conjunction.terms.size(); ++i) {
    const int rank = conjunction.terms[i].rank;
    if (rank > 0 && (driver == conjunction.terms.size() || rank > conjunction.terms[driver].rank)) driver = i;
  }
  Expression out;
  auto append = [&out](const std::string& sql, std::vector<BoundValue>& values) {
    out.sql += (out.sql.empty() ? "(" : " AND ") + sql;
    for (BoundValue& v : values) out.values.push_back(std::move(v));
  };
  if (driver < conjunction.terms.size()) append(conjunction.terms[driver].sql, conjunction.terms[driver].values);
  for (size_t i = 0; i < conjunction.terms.size(); ++i) {
    if (i == driver) continue;
    Expression& term = conjunction.terms[i];
    append(driver < conjunction.terms.size() && term.rank >= 0 ? term.checked_sql : term.sql, term.values);
  }
  out.sql += ")";
  return out;
}

BoundValue text_value(const std::string& text) { return BoundValue{BoundValue::kText, 0, text}; }
BoundValue blob_value(const std::string& bytes) { return BoundValue{BoundValue::kBlob, 0, bytes}; }
BoundValue int_value(int64 number) { return BoundValue{BoundValue::kInt, number, {}}; }

std::string fold(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

// Null tells the caller that the operator is not an ordering one, so it has to be handled as a
// substring test or refused.
const char* ordering_operator(int64 op) {
  switch (op) {
    case B_EQ: return " = ?";
    case B_GT: return " > ?";
    case B_GE: return " >= ?";
    case B_LT: return " < ?";
    case B_LE: return " <= ?";
    case B_NE: return " <> ?";
    default: return nullptr;
  }
}

// Relies on the enum values from B_EQ (1) to B_ENDS_WITH (9) being contiguous. An operator added
// inside that range passes here and, for strings, would fall into the final ends-with branch of
// compile_comparison.
bool is_comparison(int64 op) { return op >= B_EQ && op <= B_ENDS_WITH; }
bool is_logical(int64 op) { return op == B_AND || op == B_OR || op == B_NOT; }

// One comparison of an attribute with a value.
status_t compile_comparison(const BQuery::Item& attribute, const BQuery::Item& value, int64 op, Catalogue* catalogue,
                            Expression* out) {
  uint32 index_type;
  status_t status = catalogue->IndexType(attribute.text, &index_type);
  if (status == B_ENTRY_NOT_FOUND) return B_BAD_INDEX;
  if (status != B_OK) return status;
  bool integer_index = index_type == B_INT32_TYPE || index_type == B_INT64_TYPE;
  bool real_index = index_type == B_DOUBLE_TYPE || index_type == B_FLOAT_TYPE;
  bool string_index = index_type == B_STRING_TYPE;

  std::string condition;
  std::vector<BoundValue> values;
  if (value.kind == BQuery::Item::kInt) {
    const char* ordering = ordering_operator(op);
    if (!(integer_index || real_index) || ordering == nullptr) return B_BAD_VALUE;
    condition = std::string("value") + ordering;
    values.push_back(int_value(value.number));
  } else {
    if (!string_index) return B_BAD_VALUE;
    std::string column = value.case_insensitive ? "cf_fold(value)" : "value";
    std::string pattern = value.case_insensitive ? fold(value.text) : value.text;
    if (const char* ordering = ordering_operator(op)) {
      condition = column + ordering;
      values.push_back(blob_value(pattern));
    } else if (op == B_CONTAINS) {
      condition = "instr(" + column + ", ?) > 0";
      values.push_back(blob_value(pattern));
    } else if (op == B_BEGINS_WITH) {
      condition = "substr(" + column + ", 1, ?) = ?";
      values.push_back(int_value(int64(pattern.size())));
      values.push_back(blob_value(pattern));
    } else {  // B_ENDS_WITH
      condition = "(? = 0 OR substr(" + column + ", -?) = ?)";
      values.push_back(int_value(int64(pattern.size())));
      values.push_back(int_value(int64(pattern.size())));
      values.push_back(blob_value(pattern));
    }
  }
  out->sql = "f.id IN (SELECT file FROM attributes WHERE name = ? AND type = ? AND " + condition + ")";
  out->checked_sql = "EXISTS (SELECT 1 FROM attributes WHERE file = f.id AND name = ? AND type = ? AND " + condition +
                     ")";
  out->rank = (op == B_EQ && !value.case_insensitive) ? (value.kind == BQuery::Item::kString ? 3 : 2)
              : (ordering_operator(op) != nullptr && op != B_NE && !value.case_insensitive) ? 1
                                                                                           : 0;
  out->values.clear();
  out->values.push_back(text_value(attribute.text));
  out->values.push_back(int_value(index_type));
  for (BoundValue& v : values) out->values.push_back(std::move(v));
  return B_OK;
}

// Turns the reverse Polish items into one WHERE clause over "files AS f".
status_t compile(const std::vector<BQuery::Item>& items, Catalogue* catalogue, Expression* where) {
  if (items.empty() || items.size() > kMaxItems) return B_BAD_VALUE;
  std::vector<StackEntry> stack;
  std::set<std::string> names;
  bool negated = false;
  for (const BQuery::Item& item : items) {
    if (item.kind != BQuery::Item::kOp) {
      if (item.kind == BQuery::Item::kAttr) names.insert(item.text);
      stack.push_back(StackEntry{&item, {}, {}});
      continue;
    }
    if (is_comparison(item.number)) {
      if (stack.size() < 2) return B_BAD_VALUE;
      const BQuery::Item* value = stack[stack.size() - 1].operand;
      const BQuery::Item* attribute = stack[stack.size() - 2].operand;
      if (value == nullptr || attribute == nullptr || attribute->kind != BQuery::Item::kAttr ||
          value->kind == BQuery::Item::kAttr)
        return B_BAD_VALUE;
      Expression expression;
      status_t status = compile_comparison(*attribute, *value, item.number, catalogue, &expression);
      if (status != B_OK) return status;
      stack.pop_back();
      stack.back() = StackEntry{nullptr, std::move(expression), {}};
    } else if (item.number == B_NOT) {
      if (stack.empty() || stack.back().operand != nullptr) return B_BAD_VALUE;
      if (!stack.back().conjunction.terms.empty()) {
        stack.back().expression = driven(std::move(stack.back().conjunction));
        stack.back().conjunction.terms.clear();
      }
      Expression& operand = stack.back().expression;
      operand.sql = "(NOT " + operand.sql + ")";
      // Checked per file when it has that form; never what picks the files.
      if (!operand.checked_sql.empty()) operand.checked_sql = "(NOT " + operand.checked_sql + ")";
      operand.rank = operand.checked_sql.empty() ? -1 : 0;
      negated = true;
    } else if (is_logical(item.number)) {
      if (stack.size() < 2 || stack[stack.size() - 1].operand != nullptr || stack[stack.size() - 2].operand != nullptr)
        return B_BAD_VALUE;
      StackEntry right = std::move(stack.back());
      stack.pop_back();
      StackEntry& left = stack.back();
      if (item.number == B_AND) {
        Conjunction joined = terms_of(std::move(left));
        for (Expression& term : terms_of(std::move(right)).terms) joined.terms.push_back(std::move(term));
        left = StackEntry{nullptr, {}, std::move(joined)};
        continue;
      }
      for (StackEntry* side : {&left, &right}) {
        if (side->conjunction.terms.empty()) continue;
        side->expression = driven(std::move(side->conjunction));
        side->conjunction.terms.clear();
      }
      Expression& left_expression = left.expression;
      left_expression.sql = "(" + left_expression.sql + " OR " + right.expression.sql + ")";
      for (BoundValue& v : right.expression.values) left_expression.values.push_back(std::move(v));
      left_expression.checked_sql.clear();
      left_expression.rank = -1;
    } else {
      return B_BAD_VALUE;
    }
  }
  if (stack.size() != 1 || stack.back().operand != nullptr) return B_BAD_VALUE;
  if (!stack.back().conjunction.terms.empty()) stack.back().expression = driven(std::move(stack.back().conjunction));
  *where = std::move(stack.back().expression);
  if (negated) {
    // A negation holds only among the files that have at least one of the query's attributes.
    std::string list;
    for (const std::string& name : names) {
      list += list.empty() ? "?" : ", ?";
      where->values.push_back(text_value(name));
    }
    where->sql = "(" + where->sql + " AND EXISTS (SELECT 1 FROM attributes WHERE file = f.id AND name IN (" + list +
                 ")))";
  }
  return B_OK;
}

}  // namespace

BQuery::BQuery() = default;

// Defined here, where Found is complete, because destroying the vector of Found needs its full
// definition.
BQuery::~BQuery() = default;

status_t BQuery::Clear() {
  items_.clear();
  push_status_ = B_OK;
  device_ = 0;
  has_volume_ = false;
  fetched_ = false;
  found_.clear();
  next_ = 0;
  return B_OK;
}

status_t BQuery::SetVolume(const BVolume* volume) {
  if (fetched_ || volume == nullptr || volume->InitCheck() != B_OK) return B_NOT_ALLOWED;
  const BootVolume* boot = current_boot_volume();
  if (boot == nullptr || volume->Device() != boot->device) return B_NOT_ALLOWED;
  device_ = volume->Device();
  has_volume_ = true;
  return B_OK;
}

status_t BQuery::Push(Item item) {
  if (fetched_) return B_NOT_ALLOWED;
  items_.push_back(std::move(item));
  return B_OK;
}

status_t BQuery::PushAttr(const char* name) {
  if (name == nullptr || *name == '\0') {
    // The bad item is not stored, so the first error is kept to stop Fetch from compiling a
    // predicate with a gap when the caller ignored the result.
    if (push_status_ == B_OK) push_status_ = B_BAD_VALUE;
    return fetched_ ? B_NOT_ALLOWED : B_BAD_VALUE;
  }
  return Push(Item{Item::kAttr, name, 0, false});
}

status_t BQuery::PushInt32(int32 value) { return Push(Item{Item::kInt, {}, value, false}); }

status_t BQuery::PushInt64(int64 value) { return Push(Item{Item::kInt, {}, value, false}); }

status_t BQuery::PushString(const char* string, bool caseInsensitive) {
  if (string == nullptr) {
    if (push_status_ == B_OK) push_status_ = B_BAD_VALUE;
    return fetched_ ? B_NOT_ALLOWED : B_BAD_VALUE;
  }
  return Push(Item{Item::kString, string, 0, caseInsensitive});
}

status_t BQuery::PushOp(query_op op) {
  if (!is_comparison(op) && !is_logical(op)) {
    if (push_status_ == B_OK) push_status_ = B_BAD_VALUE;
    return fetched_ ? B_NOT_ALLOWED : B_BAD_VALUE;
  }
  return Push(Item{Item::kOp, {}, op, false});
}

uint64 catalogue_commits_of_this_process() { return Catalogue::Commits_Of_This_Process(); }

status_t catalogue_mark(CatalogueMark* mark) {
  Catalogue* catalogue;
  const status_t status = Catalogue::ForThisThread(&catalogue);
  if (status != B_OK) return status;
  return catalogue->Mark(mark->parts);
}

namespace {

// What Fetch and GetPlan share: the checks, the catalogue and the compiled predicate.
status_t compile_for(const std::vector<BQuery::Item>& items, bool fetched, bool has_volume, status_t push_status,
                     dev_t device, Catalogue** catalogue, Expression* where) {
  if (fetched) return B_NOT_ALLOWED;
  if (!has_volume) return B_NO_INIT;
  if (push_status != B_OK) return push_status;
  const BootVolume* boot = current_boot_volume();
  if (boot == nullptr || boot->device != device) return B_NOT_ALLOWED;
  status_t status = Catalogue::ForThisThread(catalogue);
  if (status != B_OK) return status;
  return compile(items, *catalogue, where);
}

}  // namespace

status_t BQuery::GetPlan(std::vector<std::string>* plan) {
  if (plan == nullptr) return B_BAD_VALUE;
  Catalogue* catalogue;
  Expression where;
  status_t status = compile_for(items_, fetched_, has_volume_, push_status_, device_, &catalogue, &where);
  if (status != B_OK) return status;
  return catalogue->ExplainFiles(where.sql, where.values, plan);
}

status_t BQuery::Fetch() {
  Catalogue* catalogue;
  Expression where;
  status_t status = compile_for(items_, fetched_, has_volume_, push_status_, device_, &catalogue, &where);
  if (status != B_OK) return status;
  std::vector<CatalogueFile> files;
  status = catalogue->SelectFiles(where.sql, where.values, &files);
  if (status != B_OK) return status;
  found_.clear();
  for (CatalogueFile& file : files) found_.push_back(Found{std::move(file)});
  next_ = 0;
  fetched_ = true;
  return B_OK;
}

status_t BQuery::GetNextEntry(BEntry* entry, bool /*traverse*/) {
  if (entry == nullptr) return B_BAD_VALUE;
  if (!fetched_) return B_NO_INIT;
  const BootVolume* boot = current_boot_volume();
  while (next_ < found_.size()) {
    const CatalogueFile& file = found_[next_++].file;
    if (boot == nullptr || file.path.empty()) continue;
    // The generation is looked at (an open) only where the row has one to compare.
    FileIdentity now;
    status_t status = identity_at(boot->fd, file.path, file.identity.has_generation, &now);
    if (status == B_OK && same_file(file.identity, now)) {
      status = entry->SetTo(("/boot/" + file.path).c_str());
      if (status == B_OK) return B_OK;
      continue;
    }
    if (status == B_OK || status == B_ENTRY_NOT_FOUND || status == B_NOT_A_DIRECTORY) {
      Catalogue* catalogue;
      if (Catalogue::ForThisThread(&catalogue) == B_OK) catalogue->DropStale(file);
    }
  }
  entry->Unset();
  return B_ENTRY_NOT_FOUND;
}
