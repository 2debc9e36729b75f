// The requests the client builds and its reading of replies, field by field as the protocol has them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "client/replies.h"
#include "client/requests.h"
#include "protocol/protocol.h"

namespace client {
namespace {

// Builds request messages from parameter structs and a small data set, and feeds hand-made replies
// to the client's readers. A learn or think request carries one raw item of doubles per pattern,
// with the bias input appended to the inputs when asked for. On the reply side, a reader checks
// the message and its field types, fills a result struct or map, and otherwise returns false; the
// error texts tested here name what is wrong. Several results go on through the formatting
// functions, so those tests cover the path from message to printed text. Fields are examined
// through the BMessage interface itself, independently of the code that wrote them.
DataSet Xor() {
  DataSet d;
  d.inputs = 2;
  d.outputs = 1;
  d.input_rows = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  d.target_rows = {{0}, {1}, {1}, {0}};
  return d;
}

// The doubles of item `index` of a 'DBLE' field.
std::vector<double> Item(const BMessage& m, const char* field, int32 index) {
  const void* data = nullptr;
  ssize_t size = 0;
  EXPECT_EQ(m.FindData(field, B_DOUBLE_TYPE, index, &data, &size), B_OK) << field << " " << index;
  // FindData reports the size in bytes, so an item of 16 bytes holds two doubles. They are copied
  // out because the pointer refers to memory the message owns. An empty item skips the copy, as
  // memcpy must not be given null pointers.
  std::vector<double> v(static_cast<std::size_t>(size) / sizeof(double));
  if (size > 0) std::memcpy(v.data(), data, static_cast<std::size_t>(size));
  return v;
}

std::vector<std::string> FieldNames(const BMessage& m) {
  std::vector<std::string> names;
  const char* name;
  type_code type;
  // GetInfo by index gives one entry per field name, however many items the field has, and fails
  // past the last one, which ends the loop. Comparing the whole list therefore also catches a
  // field that should not be there.
  for (int32 i = 0; m.GetInfo(B_ANY_TYPE, i, &name, &type) == B_OK; ++i) names.push_back(name);
  return names;
}

TEST(LearnRequestTest, CarriesEveryFieldOfAPlainRequestAndTheToken) {
  protocol::LearnRequest p;
  p.signature_app = "application/x-test";
  p.request_token = "tok-1";
  p.layers = {2, 4, 1};
  p.learning_rate = 0.5;
  p.momentum_term = 0.9;
  p.tolerance = 0.1;
  BMessage m;
  // The false means no bias input, so the first layer's 2 neurons match the two inputs of a
  // pattern. None of the optional parameters is set, and the exact list of names below shows that
  // none is sent.
  ASSERT_EQ(Build_Learn_Request(p, false, Xor(), &m), B_OK);
  EXPECT_EQ(m.what, protocol::kLearnRequest);
  EXPECT_EQ(FieldNames(m),
            (std::vector<std::string>{"signature_app", "learning_rate", "momentum_term", "tolerance",
                                      "neurons_in_layer", "input_values", "output_values", "request_token"}));
  EXPECT_STREQ(m.FindString("signature_app"), "application/x-test");
  EXPECT_EQ(m.FindDouble("learning_rate"), 0.5);
  EXPECT_EQ(m.FindDouble("momentum_term"), 0.9);
  EXPECT_EQ(m.FindDouble("tolerance"), 0.1);
  type_code type;
  int32 count;
  ASSERT_EQ(m.GetInfo("neurons_in_layer", &type, &count), B_OK);
  EXPECT_EQ(type, B_INT32_TYPE);
  // Stops the test if the count is wrong, since the next line reads item 1.
  ASSERT_EQ(count, 3);
  EXPECT_EQ(m.FindInt32("neurons_in_layer", 1), 4);
  ASSERT_EQ(m.GetInfo("input_values", &type, &count), B_OK);
  EXPECT_EQ(count, 4) << "one item per pattern, holding the whole vector";
  EXPECT_EQ(Item(m, "input_values", 2), (std::vector<double>{1, 0}));
  EXPECT_EQ(Item(m, "output_values", 1), (std::vector<double>{1}));
  EXPECT_STREQ(m.FindString("request_token"), "tok-1");
}

TEST(LearnRequestTest, OptionalFieldsOnlyWhenSetAndTheBiasInputAppended) {
  protocol::LearnRequest p;
  p.signature_app = "application/x-test";
  p.request_token = "t";
  // The first layer already counts the bias: two inputs of the data plus one. The caller gives the
  // layers in that form, and the true passed below adds the matching third value to each input
  // vector.
  p.layers = {3, 4, 1};
  p.learning_rate = 0.5;
  p.momentum_term = 0.9;
  p.tolerance = 0.1;
  p.max_passes = 1000;
  p.random_seed = -7;
  p.tolerated_failures = 0;
  p.progress_interval_ms = 200;
  BMessage m;
  ASSERT_EQ(Build_Learn_Request(p, true, Xor(), &m), B_OK);
  EXPECT_EQ(m.FindInt32("max_passes"), 1000);
  EXPECT_EQ(m.FindInt32("random_seed"), -7);
  EXPECT_TRUE(m.HasData("tolerated_failures", B_INT32_TYPE)) << "0 is sent when asked for";
  // The struct's progress_interval_ms travels under the name "progress_interval", without the
  // unit.
  EXPECT_EQ(m.FindInt32("progress_interval"), 200);
  EXPECT_EQ(Item(m, "input_values", 3), (std::vector<double>{1, 1, kBiasInput}));
  EXPECT_EQ(Item(m, "output_values", 3), (std::vector<double>{0})) << "targets get no bias";
}

TEST(ThinkRequestTest, InputsGenerationAndToken) {
  protocol::ThinkRequest t;
  t.signature_app = "application/x-test";
  t.request_token = "t2";
  BMessage m;
  ASSERT_EQ(Build_Think_Request(t, false, Xor(), &m), B_OK);
  EXPECT_EQ(m.what, protocol::kThinkRequest);
  EXPECT_EQ(FieldNames(m), (std::vector<std::string>{"signature_app", "input_values", "request_token"}));
  EXPECT_EQ(Item(m, "input_values", 1), (std::vector<double>{0, 1}));
  t.generation = -3;
  // Reuses the message of the first build. Had the new fields been added to the old ones, item 0
  // would still be the earlier {0, 0} without the bias, so this also shows that a build starts
  // from an empty message.
  ASSERT_EQ(Build_Think_Request(t, true, Xor(), &m), B_OK);
  EXPECT_EQ(m.FindInt32("generation"), -3);
  EXPECT_EQ(Item(m, "input_values", 0), (std::vector<double>{0, 0, kBiasInput}));
  // The data set does have target rows, but a think must not send them.
  EXPECT_FALSE(m.HasData("output_values", B_ANY_TYPE));
}

TEST(RequestTokenTest, FreshEveryTime) {
  std::set<std::string> tokens;
  // The set drops duplicates, so a single repeated token would leave fewer than 1000.
  for (int i = 0; i < 1000; ++i) tokens.insert(New_Request_Token());
  EXPECT_EQ(tokens.size(), 1000u);
}

// The numbers of values are given apart from the three sizes, so a test can build a reply whose
// fields contradict each other. The values count up, from 0 in "YouSend" and from 0.5 in "IThink",
// so that a value put in the wrong place shows.
BMessage ThinkReply(int32 schemes, int32 inputs, int32 outputs, int you_send, int i_think) {
  BMessage m(protocol::kThinkReply);
  for (int i = 0; i < you_send; ++i) m.AddDouble("YouSend", i);
  for (int i = 0; i < i_think; ++i) m.AddDouble("IThink", 0.5 + i);
  m.AddInt32("Number_Scheme", schemes);
  m.AddInt32("Input_Neurons", inputs);
  m.AddInt32("Output_Neurons", outputs);
  return m;
}

TEST(ThinkReplyTest, SplitsPerScheme) {
  ThinkResult r;
  std::string error;
  // Two schemes of three inputs and one output need 6 and 2 values. The first scheme takes 0, 1, 2
  // and 0.5, the second 3, 4, 5 and 1.5.
  ASSERT_TRUE(Read_Think_Reply(ThinkReply(2, 3, 1, 6, 2), &r, &error)) << error;
  EXPECT_EQ(r.schemes, 2);
  EXPECT_EQ(r.inputs, 3);
  EXPECT_EQ(r.outputs, 1);
  EXPECT_EQ(Format_Think_Table(r, TableFormat::kTsv), "0\t1\t2\t0.5\n3\t4\t5\t1.5\n");
}

TEST(ThinkReplyTest, RefusesRepliesThatDoNotAddUp) {
  // The expected number of doubles is schemes times neurons: 2 x 3 = 6 for "YouSend" and 2 x 1 = 2
  // for "IThink". Too many values are refused just like too few. The message without fields is
  // reported by "Number_Scheme", so that field is checked ahead of the others.
  const struct {
    BMessage reply;
    const char* error;
  } cases[] = {
      {ThinkReply(2, 3, 1, 5, 2), "the think reply's \"YouSend\" does not hold 6 doubles"},
      {ThinkReply(2, 3, 1, 6, 3), "the think reply's \"IThink\" does not hold 2 doubles"},
      {ThinkReply(-1, 3, 1, 0, 0), "the think reply has no valid \"Number_Scheme\""},
      {BMessage(protocol::kThinkReply), "the think reply has no valid \"Number_Scheme\""},
  };
  for (const auto& c : cases) {
    ThinkResult r;
    std::string error;
    EXPECT_FALSE(Read_Think_Reply(c.reply, &r, &error));
    EXPECT_EQ(error, c.error);
  }
  BMessage wrong_type = ThinkReply(1, 1, 1, 0, 1);
  // One item is the right number for 1 scheme with 1 input, so only the type is wrong. Counting
  // items without looking at their type would accept this reply.
  wrong_type.AddInt32("YouSend", 1);
  ThinkResult r;
  std::string error;
  EXPECT_FALSE(Read_Think_Reply(wrong_type, &r, &error));
}

TEST(LearnReplyTest, OkWithOrWithoutPassesAndUnlearned) {
  BMessage plain(protocol::kLearnReply);
  plain.AddString("LearningResult", "OK");
  LearnOutcome outcome;
  std::string error;
  ASSERT_TRUE(Read_Learn_Reply(plain, &outcome, &error));
  EXPECT_EQ(Format_Learn_Outcome(outcome), "OK\n");

  // A copy, so plain keeps its single field and can serve again below. The same outcome object is
  // filled a second time.
  BMessage full = plain;
  full.AddInt32("passes", 806);
  full.AddInt32("unlearned", 0);
  ASSERT_TRUE(Read_Learn_Reply(full, &outcome, &error));
  EXPECT_EQ(Format_Learn_Outcome(outcome), "OK\npasses: 806\nunlearned: 0\n");

  BMessage not_ok(protocol::kLearnReply);
  not_ok.AddString("LearningResult", "KO");
  EXPECT_FALSE(Read_Learn_Reply(not_ok, &outcome, &error));
  BMessage bad_type = plain;
  // "passes" may be missing, but when present it must be an int32. A wrong type refuses the whole
  // reply instead of counting as absent.
  bad_type.AddDouble("passes", 3);
  EXPECT_FALSE(Read_Learn_Reply(bad_type, &outcome, &error));
}

// Reaching the bound reads as a success and not as an error, even with patterns left unlearned.
// The result text is kept and printed as the first line, so the user can tell it from "OK".
TEST(LearnReplyTest, StoppedAtTheBoundIsAResultOfItsOwn) {
  BMessage stopped(protocol::kLearnReply);
  stopped.AddString("LearningResult", "Stopped at the bound");
  stopped.AddInt32("passes", 3000);
  stopped.AddInt32("unlearned", 2);
  LearnOutcome outcome;
  std::string error;
  ASSERT_TRUE(Read_Learn_Reply(stopped, &outcome, &error)) << error;
  EXPECT_EQ(Format_Learn_Outcome(outcome), "Stopped at the bound\npasses: 3000\nunlearned: 2\n");
}

// The figures are told only for the not-converged text, and only when both are 'LONG's.
TEST(ErrorReplyTest, ALearnThatDidNotConvergeTellsHowFarItCame) {
  struct Case {
    const char* text;
    // Adds the case's figures to the message, so each case decides which fields exist and with
    // which type.
    std::function<void(BMessage*)> fields;
    std::int64_t patterns;
    std::string expected;
  };
  const auto both = [](BMessage* m) {
    m->AddInt32("passes", 5000);
    m->AddInt32("unlearned", 3);
  };
  // A pattern count of 0 stands for an unknown total and drops the "of 4". If either figure is
  // missing, or "unlearned" is a double, the plain text is shown without the other figure.
  // "Training cancelled" stays as it is although both figures are present.
  const Case cases[] = {
      {"Training did not converge", both, 4, "Training did not converge after 5000 passes: 3 of 4 patterns unlearned"},
      {"Training did not converge", both, 0, "Training did not converge after 5000 passes: 3 patterns unlearned"},
      {"Training did not converge", [](BMessage*) {}, 4, "Training did not converge"},
      {"Training did not converge", [](BMessage* m) { m->AddInt32("passes", 5000); }, 4, "Training did not converge"},
      {"Training did not converge",
       [](BMessage* m) {
         m->AddInt32("passes", 5000);
         m->AddDouble("unlearned", 3);
       },
       4, "Training did not converge"},
      {"Training cancelled", both, 4, "Training cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    BMessage m(protocol::kErrorReply);
    m.AddString("CognfluxErr", c.text);
    c.fields(&m);
    EXPECT_EQ(Learn_Error_Text(m, c.patterns), c.expected);
  }
}

TEST(ProgressExtrasTest, PassesLeftToTheBoundWhenTheLearnHasOne) {
  BMessage report(protocol::kLearnProgress);
  report.AddInt32("pass", 1200);
  // The bound less the pass: 5000 - 1200 = 3800. At the bound itself the result is a set 0, which
  // is not the same as the empty value given when there is no bound or no pass.
  EXPECT_EQ(Progress_Extras(report, 5000).passes_left, std::optional<std::int64_t>(3800));
  EXPECT_EQ(Progress_Extras(report, 1200).passes_left, std::optional<std::int64_t>(0));
  EXPECT_FALSE(Progress_Extras(report, std::nullopt).passes_left);
  EXPECT_FALSE(Progress_Extras(BMessage(protocol::kLearnProgress), 5000).passes_left) << "a report without a pass";
}

TEST(ProgressExtrasTest, TheErrorWhenTheReportCarriesItAsADouble) {
  BMessage report(protocol::kLearnProgress);
  report.AddInt32("pass", 3);
  EXPECT_FALSE(Progress_Extras(report, std::nullopt).error) << "a report of a learn without progress_error";
  BMessage with_error = report;
  with_error.AddDouble("error", 0.0123);
  EXPECT_EQ(Progress_Extras(with_error, std::nullopt).error, std::optional<double>(0.0123));
  BMessage mistyped = report;
  // A mistyped error is left out and the report is still used, unlike a mistyped "passes" in a
  // learn reply, which refuses the reply.
  mistyped.AddFloat("error", 0.5f);
  EXPECT_FALSE(Progress_Extras(mistyped, std::nullopt).error) << "not a 'DBLE': not shown";
}

// What a think takes from the list: the annotations of its generation when the list reads, nothing to map when
// the list has no such network or it has none, and an error when any item does not read.
TEST(ListedAnnotationsTest, TheGenerationsAnnotationsOrWhyTheListDoesNotRead) {
  using Annotations = std::map<std::string, std::string>;
  const std::string newest = R"({"generation":0,"annotations":{"scale_targets":"100:200","bias_input":"1"}})";
  const std::string older = R"({"generation":-1,"annotations":{"classes":"a,b"}})";
  // Items are counted from 0, so "item 1" is the second. In these cases the first item is a good
  // one for the requested generation 0, and the read must fail all the same: finding the network
  // does not end the check of the list.
  const char* kNotAnObject = "item 1 of the list is not a JSON object with the network's generation";
  const struct {
    const char* name;
    std::vector<std::string> items;
    std::int32_t generation;
    Annotations annotations;
    std::string error;  // empty: read
  } cases[] = {
      {"the newest", {newest, older}, 0, {{"scale_targets", "100:200"}, {"bias_input", "1"}}, ""},
      {"an older one", {newest, older}, -1, {{"classes", "a,b"}}, ""},
      {"not listed", {newest, older}, -2, {}, ""},
      {"an empty list", {}, 0, {}, ""},
      {"no annotations", {R"({"generation":0,"annotations":{}})"}, 0, {}, ""},
      {"annotations null", {R"({"generation":0,"annotations":null})"}, 0, {}, ""},
      {"annotations missing", {R"({"generation":0})"}, 0, {}, ""},
      {"not JSON", {newest, "{\"generation\":-1,"}, 0, {}, kNotAnObject},
      {"not an object", {newest, "[-1]"}, 0, {}, kNotAnObject},
      {"no generation", {newest, R"({"annotations":{}})"}, 0, {}, kNotAnObject},
      {"a generation of text", {newest, R"({"generation":"-1"})"}, 0, {}, kNotAnObject},
      {"annotations a string", {R"({"generation":0,"annotations":"scale"})"}, 0, {},
       "the annotations of generation 0 in the list are not an object of strings"},
      {"an annotation a number", {R"({"generation":-1,"annotations":{"bias_input":1}})"}, -1, {},
       "the annotations of generation -1 in the list are not an object of strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BMessage reply(protocol::kListReply);
    for (const std::string& item : c.items) reply.AddString(protocol::kNetworks, item.c_str());
    // Filled beforehand to show that the call replaces the map and does not add to it. The cases
    // that find nothing and those that fail both expect it empty afterwards.
    Annotations annotations = {{"left", "over"}};
    std::string error;
    // The return value and the text must agree: true goes with an empty error, false with a
    // message.
    EXPECT_EQ(Read_Listed_Annotations(reply, c.generation, &annotations, &error), c.error.empty());
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(annotations, c.annotations);
  }
}

// The store's name of the network, which the think matches against the one that answers.
TEST(ListedAnnotationsTest, TheGenerationsFileIsTheStoresNameOfItOrNothing) {
  // The file name is optional information. A number in its place, a missing key or an unlisted
  // generation gives an empty name and the read still succeeds, whereas annotations of a wrong
  // type make it fail.
  const std::vector<std::string> items = {R"({"generation":0,"file":"1798211513","annotations":null})",
                                          R"({"generation":-1,"file":17,"annotations":null})",
                                          R"({"generation":-2,"annotations":null})"};
  const struct {
    std::int32_t generation;
    std::string file;
  } cases[] = {{0, "1798211513"}, {-1, ""}, {-2, ""}, {-3, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generation);
    BMessage reply(protocol::kListReply);
    for (const std::string& item : items) reply.AddString(protocol::kNetworks, item.c_str());
    std::map<std::string, std::string> annotations;
    std::string error;
    // Starts non-empty so that a call which merely leaves the string alone is caught in the cases
    // that expect "".
    std::string file = "left over";
    EXPECT_TRUE(Read_Listed_Annotations(reply, c.generation, &annotations, &error, &file)) << error;
    EXPECT_EQ(file, c.file);
  }
}

TEST(ListedAnnotationsTest, AReplyThatIsNoListDoesNotRead) {
  std::map<std::string, std::string> annotations;
  std::string error;
  // A valid message of another kind: its code, not its fields, makes it unfit as a list.
  BMessage ack(protocol::kAcknowledgement);
  ack.AddString(protocol::kGetIt, protocol::kInLoop);
  EXPECT_FALSE(Read_Listed_Annotations(ack, 0, &annotations, &error));
  EXPECT_EQ(error, "the server sent an unexpected answer to the list request");
  // Here the message code is right but the items are int32. Taking them for no items would pass
  // the reply off as an empty list, which is a success with nothing to map, and hide the error.
  BMessage mistyped(protocol::kListReply);
  mistyped.AddInt32(protocol::kNetworks, 0);
  EXPECT_FALSE(Read_Listed_Annotations(mistyped, 0, &annotations, &error));
  EXPECT_EQ(error, "the list reply's \"networks\" is not of type 'CSTR'");
}

TEST(ErrorReplyTest, TextOrANote) {
  BMessage m(protocol::kErrorReply);
  m.AddString("CognfluxErr", "Training did not converge");
  EXPECT_EQ(Error_Reply_Text(m), "Training did not converge");
  // Without a text field the caller still gets something to print, in brackets to set it apart
  // from the server's own words.
  EXPECT_EQ(Error_Reply_Text(BMessage(protocol::kErrorReply)), "(an error reply without a text)");
}

}  // namespace
}  // namespace client
