// docs/protocol.md against the descriptions: each message's field table lists the described fields, in
// their order, with their types and whether they are required; the error-text tables list the texts of the
// descriptions' checks in the order in which they are made.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/control_requests.h"
#include "protocol/evaluate_request.h"
#include "protocol/learn_request.h"
#include "protocol/network_requests.h"
#include "protocol/protocol.h"
#include "protocol/replies.h"
#include "protocol/think_request.h"

#ifndef COGNIFLUX_PROTOCOL_PAGE
#error "COGNIFLUX_PROTOCOL_PAGE must name docs/protocol.md"
#endif

namespace {

using namespace protocol;

std::string Code_Name(uint32 code) { return {char(code >> 24), char(code >> 16), char(code >> 8), char(code)}; }

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream stream(line.substr(1));
  std::string cell;
  while (std::getline(stream, cell, '|')) {
    const size_t first = cell.find_first_not_of(' ');
    const size_t last = cell.find_last_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
  }
  return cells;
}

// The strings between `quote`s in `text`, in their order.
std::vector<std::string> Quoted(const std::string& text, char quote = '"') {
  std::vector<std::string> quoted;
  for (size_t open = text.find(quote); open != std::string::npos; open = text.find(quote, open)) {
    const size_t close = text.find(quote, open + 1);
    if (close == std::string::npos) break;
    quoted.push_back(text.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return quoted;
}

// `text` with each number of the page's texts (a lone I, J, K, D, N or M) shown as "#".
std::string Numbers_Shown(std::string text) {
  auto word = [&text](size_t i) { return i < text.size() && (std::isalnum((unsigned char)text[i]) || text[i] == '_'); };
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::strchr("IJKDNM", text[i]) != nullptr && !(i > 0 && word(i - 1)) && !word(i + 1)) text[i] = '#';
  }
  return text;
}

// One table of the page: the paragraph (or heading) above it and its rows, header first.
struct Table {
  std::string above;
  std::vector<std::vector<std::string>> rows;
};

std::vector<Table> Tables(const std::string& path) {
  std::ifstream page(path);
  EXPECT_TRUE(page) << "cannot read " << path;
  std::vector<Table> tables;
  std::string paragraph;
  std::string line;
  bool in_table = false;
  while (std::getline(page, line)) {
    if (line.rfind("|", 0) == 0) {
      if (!in_table) tables.push_back({paragraph, {}});
      in_table = true;
      if (line.rfind("|---", 0) != 0) tables.back().rows.push_back(Cells(line));
      continue;
    }
    if (in_table) paragraph.clear();
    in_table = false;
    if (line.empty()) {
      if (!paragraph.empty()) paragraph += '\n';  // keeps the last paragraph until the next one starts
    } else {
      if (!paragraph.empty() && paragraph.back() == '\n') paragraph.clear();
      paragraph += line + " ";
    }
  }
  return tables;
}

struct Message {
  uint32 what;
  std::vector<FieldSpec> fields;
};

std::vector<Message> Described() {
  std::vector<Message> messages = {{kLearnRequest, Fields_Of(Learn_Request_Fields())},
                                   {kThinkRequest, Fields_Of(Think_Request_Fields())},
                                   {kEvaluateRequest, Fields_Of(Evaluate_Request_Fields())}};
  for (const uint32 what : Network_Request_Codes()) {
    messages.push_back({what, Fields_Of(Network_Request_Fields(what))});
  }
  for (std::span<const MessageFields> described :
       {Reply_Descriptions(), Control_Descriptions(), Network_Reply_Descriptions()}) {
    for (const MessageFields& message : described) {
      messages.push_back({message.what, std::vector<FieldSpec>(message.fields.begin(), message.fields.end())});
    }
  }
  return messages;
}

// The field table of the message `what`: the one whose paragraph names 'what' first among the messages.
const Table* Field_Table(const std::vector<Table>& tables, uint32 what) {
  const Table* found = nullptr;
  for (const Table& table : tables) {
    if (table.rows.empty() || table.rows.front().empty() || table.rows.front().front() != "Field") continue;
    // Codes stand in single quotes; so may other words, which are passed over.
    for (const std::string& code : Quoted(table.above, '\'')) {
      bool is_message = false;
      for (const Message& message : Described()) is_message = is_message || Code_Name(message.what) == code;
      if (!is_message) continue;
      if (code == Code_Name(what)) {
        EXPECT_EQ(found, nullptr) << "two field tables for '" << code << "'";
        found = &table;
      }
      break;
    }
  }
  return found;
}

TEST(ProtocolPageTest, EachMessagesTableListsItsDescribedFields) {
  const std::vector<Table> tables = Tables(COGNIFLUX_PROTOCOL_PAGE);
  for (const Message& message : Described()) {
    SCOPED_TRACE("'" + Code_Name(message.what) + "'");
    const Table* table = Field_Table(tables, message.what);
    ASSERT_NE(table, nullptr) << "no field table";
    const std::vector<std::string>& header = table->rows.front();
    ASSERT_GE(header.size(), 3u);
    ASSERT_EQ(header[1], "Type");
    ASSERT_EQ(header[2], "Items");
    std::vector<std::string> listed;
    for (size_t r = 1; r < table->rows.size(); ++r) {
      const std::vector<std::string>& row = table->rows[r];
      ASSERT_GE(row.size(), 3u);
      const std::vector<std::string> name = Quoted(row[0]);
      ASSERT_EQ(name.size(), 1u) << row[0];
      listed.push_back(name.front());
      const FieldSpec* field = nullptr;
      for (const FieldSpec& f : message.fields) field = name.front() == f.name ? &f : field;
      if (field == nullptr) {
        ADD_FAILURE() << "the page lists \"" << name.front() << "\", which the description lacks";
        continue;
      }
      EXPECT_EQ(row[1], "'" + Code_Name(field->type) + "'") << field->name;
      const bool optional = row[2].find("optional") != std::string::npos;
      EXPECT_EQ(optional, field->presence == Presence::kOptional) << field->name << ": " << row[2];
    }
    std::vector<std::string> described;
    for (const FieldSpec& f : message.fields) described.push_back(f.name);
    EXPECT_EQ(listed, described) << "the fields in their order";
  }
}

// The error texts of the table above which `above` stands, each number (I, J, K, D, N, M) shown as "#".
std::vector<std::string> Error_Table(const std::vector<Table>& tables, const std::string& above) {
  for (const Table& table : tables) {
    if (table.above.rfind(above, 0) != 0 || table.rows.front().size() != 3) continue;
    std::vector<std::string> texts;
    for (size_t r = 1; r < table.rows.size(); ++r) {
      for (const std::string& text : Quoted(table.rows[r][2])) texts.push_back(Numbers_Shown(text));
    }
    return texts;
  }
  ADD_FAILURE() << "no error table after \"" << above << "\"";
  return {};
}

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST(ProtocolPageTest, TheErrorTablesGiveTheChecksTextsInTheirOrder) {
  const std::vector<Table> tables = Tables(COGNIFLUX_PROTOCOL_PAGE);
  // A learn request is checked, weighed against the memory budget, then trained and stored; a think
  // request's network is found, weighed and loaded, then its inputs are checked.
  EXPECT_EQ(Error_Table(tables, "Learn request:"),
            Joined(Joined(Check_Texts(Fields_Of(Learn_Request_Fields())), Learn_Option_Texts()),
                   {Network_Too_Large_Text(true, "#", "#"), kErrNotConverged, kErrSetVolume, kErrNotStored,
                    kErrNoneMayAge}));
  EXPECT_EQ(Error_Table(tables, "Think request:"),
            Joined({kErrThinkSetVolume, kErrFetchQuery, kErrEntryNotFound, kErrNetworkFileNotFound,
                    std::string(kErrOutOfService) + ": ", Network_Too_Large_Text(false, "#", "#"), kErrNotLoaded},
                   Check_Texts(Fields_Of(Think_Request_Fields()))));
  // An evaluate request goes the think's way up to the loaded network, then its labelled set is checked.
  EXPECT_EQ(Error_Table(tables, "Evaluate request"),
            Joined({kErrThinkSetVolume, kErrFetchQuery, kErrEntryNotFound, kErrNetworkFileNotFound,
                    Network_Too_Large_Text(false, "#", "#"), kErrNotLoaded},
                   Evaluate_Check_Texts()));
}

}  // namespace
