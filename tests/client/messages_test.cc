// The requests the client builds and its reading of replies, field by field as the protocol has them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "client/replies.h"
#include "client/requests.h"
#include "protocol/protocol.h"

namespace client {
namespace {

// Gives the four patterns of XOR in a fixed order, two inputs and one target each. The expected
// vectors of the tests below lean on that order: row 1 is {0, 1} with the target 1.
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
  // The null and 0 stay in place when the find fails without setting them, and the result is then
  // an empty vector. The check is an EXPECT because gtest's fatal ASSERT needs a function that
  // returns void.
  const void* data = nullptr;
  ssize_t size = 0;
  EXPECT_EQ(m.FindData(field, B_DOUBLE_TYPE, index, &data, &size), B_OK) << field << " " << index;
  // One item holds a whole row as raw bytes, so the count of doubles comes from its size: 16 bytes
  // make a row of two, 24 a row of two with the constant input.
  std::vector<double> v(static_cast<std::size_t>(size) / sizeof(double));
  if (size > 0) std::memcpy(v.data(), data, static_cast<std::size_t>(size));
  return v;
}

// Walks the fields of any type by index until GetInfo fails. A field is named once however many
// items it has, so the four rows of Xor() give a single "input_values".
std::vector<std::string> FieldNames(const BMessage& m) {
  std::vector<std::string> names;
  const char* name;
  type_code type;
  for (int32 i = 0; m.GetInfo(B_ANY_TYPE, i, &name, &type) == B_OK; ++i) names.push_back(name);
  return names;
}

TEST(ThinkRequestTest, InputsGenerationAndToken) {
  protocol::ThinkRequest t;
  t.signature_app = "application/x-test";
  t.request_token = "t2";
  BMessage m;
  // No generation is set yet, so the list of names below must come out without one, and in exactly
  // this order.
  ASSERT_EQ(Build_Think_Request(t, false, Xor(), &m), B_OK);
  EXPECT_EQ(m.what, protocol::kThinkRequest);
  EXPECT_EQ(FieldNames(m), (std::vector<std::string>{"signature_app", "input_values", "request_token"}));
  EXPECT_EQ(Item(m, "input_values", 1), (std::vector<double>{0, 1}));
  t.generation = -3;
  // Builds into the message that still holds the first request. Item 0 must then be the new row of
  // three, so the build has to replace the old rows; adding to them would leave {0, 0} at index 0.
  ASSERT_EQ(Build_Think_Request(t, true, Xor(), &m), B_OK);
  EXPECT_EQ(m.FindInt32("generation"), -3);
  EXPECT_EQ(Item(m, "input_values", 0), (std::vector<double>{0, 0, kBiasInput}));
  // Xor() has target rows too, but a think request must not carry them.
  EXPECT_FALSE(m.HasData("output_values", B_ANY_TYPE));
}

TEST(RequestTokenTest, FreshEveryTime) {
  std::set<std::string> tokens;
  // The set drops duplicates, so a single repeated token would leave fewer than 1000 entries.
  for (int i = 0; i < 1000; ++i) tokens.insert(New_Request_Token());
  EXPECT_EQ(tokens.size(), 1000u);
}

// Makes a reply whose stated counts and whose numbers of doubles are chosen apart, so a test can
// let them disagree. Adding under one name again appends an item: "YouSend" runs 0, 1, 2 and so
// on, "IThink" 0.5, 1.5 and so on.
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
  // These figures agree: 2 schemes of 3 inputs need 6 sent doubles, and 2 schemes of 1 output need
  // 2 answers.
  ASSERT_TRUE(Read_Think_Reply(ThinkReply(2, 3, 1, 6, 2), &r, &error)) << error;
  EXPECT_EQ(r.schemes, 2);
  EXPECT_EQ(r.inputs, 3);
  EXPECT_EQ(r.outputs, 1);
  // The flat values are cut by scheme: the first row takes inputs 0 to 2 and answer 0.5, the
  // second inputs 3 to 5 and answer 1.5.
  EXPECT_EQ(Format_Think_Table(r, TableFormat::kTsv), "0\t1\t2\t0.5\n3\t4\t5\t1.5\n");
}

TEST(ThinkReplyTest, RefusesRepliesThatDoNotAddUp) {
  // The first two replies miss the product of their counts: 5 doubles where 2 x 3 = 6 are due,
  // then 3 where 2 x 1 = 2 are. A negative scheme count and a missing one get the same text, and
  // the bare reply, which lacks every field, is refused over "Number_Scheme".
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
  // Starts with no "YouSend" at all, then adds one int32. The number of items fits 1 scheme of 1
  // input and "IThink" is right, so only the type is left to refuse.
  BMessage wrong_type = ThinkReply(1, 1, 1, 0, 1);
  wrong_type.AddInt32("YouSend", 1);
  ThinkResult r;
  std::string error;
  EXPECT_FALSE(Read_Think_Reply(wrong_type, &r, &error));
}

// The figures are told only for the not-converged text, and only when both are known.
TEST(LearnErrorTextTest, ALearnThatDidNotConvergeTellsHowFarItCame) {
  // A pattern count of 0 stands for an unknown total: the text then says "3 patterns unlearned" in
  // place of "3 of 4". With passes known but unlearned missing, the text stays bare, as it does
  // for a cancelled training with both figures.
  const struct {
    const char* text;
    std::optional<std::int32_t> passes;
    std::optional<std::int32_t> unlearned;
    std::int64_t patterns;
    std::string expected;
  } cases[] = {
      {"Training did not converge", 5000, 3, 4, "Training did not converge after 5000 passes: 3 of 4 patterns unlearned"},
      {"Training did not converge", 5000, 3, 0, "Training did not converge after 5000 passes: 3 patterns unlearned"},
      {"Training did not converge", std::nullopt, std::nullopt, 4, "Training did not converge"},
      {"Training did not converge", 5000, std::nullopt, 4, "Training did not converge"},
      {"Training cancelled", 5000, 3, 4, "Training cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Learn_Error_Text(c.text, c.passes, c.unlearned, c.patterns), c.expected);
  }
}

TEST(ProgressExtrasTest, PassesLeftToTheBoundAndThePassesError) {
  // What is left is the bound less the passes done, 5000 - 1200 = 3800, and it stops at 0: pass
  // 1300 of 1200 gives 0, not -100. Comparing with an optional keeps a true 0 apart from "no bound
  // known", which must be empty.
  EXPECT_EQ(Progress_Extras(1200, std::nullopt, 5000).passes_left, std::optional<std::int64_t>(3800));
  EXPECT_EQ(Progress_Extras(1200, std::nullopt, 1200).passes_left, std::optional<std::int64_t>(0));
  EXPECT_EQ(Progress_Extras(1300, std::nullopt, 1200).passes_left, std::optional<std::int64_t>(0));
  EXPECT_FALSE(Progress_Extras(1200, std::nullopt, std::nullopt).passes_left);
  EXPECT_FALSE(Progress_Extras(3, std::nullopt, std::nullopt).error) << "a job that has not told the error";
  EXPECT_EQ(Progress_Extras(3, 0.0123, std::nullopt).error, std::optional<double>(0.0123));
}

TEST(ErrorReplyTest, TextOrANote) {
  BMessage m(protocol::kErrorReply);
  // The reader looks for the text under exactly this field name. A reply without it yields a fixed
  // note, so the user is never shown an empty message.
  m.AddString("CognfluxErr", "Training did not converge");
  EXPECT_EQ(Error_Reply_Text(m), "Training did not converge");
  EXPECT_EQ(Error_Reply_Text(BMessage(protocol::kErrorReply)), "(an error reply without a text)");
}

// The typed Learn carries what the envelope's learn request carries: the settings by their typed names, each
// optional one only when set, and the vectors flat.
TEST(LearnArgumentsTest, TheSettingsAndTheFlatVectorsOfTheLearn) {
  protocol::LearnRequest fields;
  fields.signature_app = "application/x-vnd.test";
  // The first layer is 3 because the build below is asked for the constant input: Xor()'s 2 inputs
  // and that one. The sizes must match or the build fails, as the last check of this test shows.
  fields.layers = {3, 4, 1};
  fields.learning_rate = 0.5;
  fields.momentum_term = 0.9;
  fields.tolerance = 0.1;
  fields.random_seed = 42;
  fields.annotations = {"bias_input=1", "classes=a,b=c"};
  fields.request_token = "t-1";
  std::vector<BBusValue> arguments;
  ASSERT_EQ(Build_Learn_Arguments(fields, true, Xor(), &arguments), B_OK);
  // The order is fixed: signature, settings dictionary, flat inputs, flat targets.
  ASSERT_EQ(arguments.size(), 4u);
  EXPECT_EQ(arguments[0], BBusValue::String("application/x-vnd.test"));
  // This refers into the vector, and the span of inputs below views its contents. Neither may be
  // used once `arguments` is built again, which is why the later checks go through arguments[1]
  // afresh.
  const BBusValue& settings = arguments[1];
  BBusValue layers;
  ASSERT_EQ(settings.FindValue("layers", &layers), B_OK);
  // An array of unsigned 32-bit numbers, in D-Bus signature notation; "a{ss}" below is an array of
  // entries from string to string.
  EXPECT_EQ(layers.Signature(), "au");
  EXPECT_EQ(layers.CountItems(), 3);
  double momentum = 0;
  EXPECT_EQ(settings.FindDouble("momentum", &momentum), B_OK);
  EXPECT_EQ(momentum, 0.9);
  uint32 seed = 0;
  EXPECT_EQ(settings.FindUInt32("seed", &seed), B_OK);
  EXPECT_EQ(seed, 42u);
  BBusValue notes;
  ASSERT_EQ(settings.FindValue("annotations", &notes), B_OK);
  ASSERT_EQ(notes.Signature(), "a{ss}");
  // Item 1 is the second annotation, so the order of `fields` is kept; within an entry, item 0 is
  // the key and item 1 the value.
  EXPECT_EQ(notes.ItemAt(1).ItemAt(0), BBusValue::String("classes"));
  EXPECT_EQ(notes.ItemAt(1).ItemAt(1), BBusValue::String("a,b=c")) << "split at the first '='";
  std::string token;
  EXPECT_EQ(settings.FindString("request_token", &token), B_OK);
  // None of these was set in `fields`, and each must be missing outright, not sent with a default.
  // "bias" is among them although the build was asked for the constant input: that shows only in
  // the rows.
  for (const char* absent : {"max_passes", "tolerated_failures", "keep_unconverged", "bias", "shuffle",
                             "validation_fraction", "patience", "warm_start", "error_function"}) {
    BBusValue value;
    EXPECT_EQ(settings.FindValue(absent, &value), B_NAME_NOT_FOUND) << absent;
  }
  const std::span<const double> inputs = arguments[2].DoubleItems();
  EXPECT_EQ(std::vector<double>(inputs.begin(), inputs.end()),
            (std::vector<double>{0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1})) << "each row with the constant input";
  // Four rows of one target: the constant is added to the inputs alone.
  EXPECT_EQ(arguments[3].DoubleItems().size(), 4u);
  fields.max_passes = 1000;
  fields.tolerated_failures = 0;
  fields.random_seed = -7;
  ASSERT_EQ(Build_Learn_Arguments(fields, true, Xor(), &arguments), B_OK);
  // One variable takes each value in turn. What it holds before a find (1, then 1000, then 0)
  // always differs from what is expected next, so a find that left it alone could not pass.
  uint32 count = 1;
  EXPECT_EQ(arguments[1].FindUInt32("max_passes", &count), B_OK);
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(arguments[1].FindUInt32("tolerated_failures", &count), B_OK) << "0 is sent when asked for";
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(arguments[1].FindUInt32("seed", &count), B_OK);
  EXPECT_EQ(int32(count), -7) << "the seed's bits, as the server reads them back";
  DataSet validation = Xor();
  // Keeps the first two patterns, {0, 0} and {0, 1} with targets 0 and 1. Inputs and targets are
  // cut together so that the rows still pair up.
  validation.input_rows.resize(2);
  validation.target_rows.resize(2);
  ASSERT_EQ(Build_Learn_Arguments(fields, true, Xor(), &arguments, &validation), B_OK);
  BBusValue held_out;
  ASSERT_EQ(arguments[1].FindValue("validation_inputs", &held_out), B_OK);
  EXPECT_EQ(held_out, BBusValue::Doubles({0, 0, 1, 0, 1, 1})) << "with the constant input too";
  ASSERT_EQ(arguments[1].FindValue("validation_outputs", &held_out), B_OK);
  EXPECT_EQ(held_out, BBusValue::Doubles({0, 1}));
  fields.layers = {2, 4, 1};  // the bias input makes rows of three
  EXPECT_EQ(Build_Learn_Arguments(fields, true, Xor(), &arguments), B_BAD_VALUE);
}

TEST(LearnResultTest, TheFinishedResultReadsAsTheLearnReply) {
  // `fill` is a function so that each case can add values of its own types. This matters for the
  // last one: passes given as an int32 are refused, not converted.
  const struct {
    const char* name;
    std::function<void(BBusValue*)> fill;
    bool reads;
    std::string printed;
  } cases[] = {
      {"ok with its figures",
       [](BBusValue* r) {
         r->AddString("result", "OK");
         r->AddUInt32("passes", 120);
         r->AddUInt32("unlearned", 0);
       },
       true, "OK\npasses: 120\nunlearned: 0\n"},
      {"stopped at the bound", [](BBusValue* r) { r->AddString("result", protocol::kStoppedAtBound); }, true,
       std::string(protocol::kStoppedAtBound) + "\n"},
      {"another result", [](BBusValue* r) { r->AddString("result", "Fine"); }, false, ""},
      {"passes of another type",
       [](BBusValue* r) {
         r->AddString("result", "OK");
         r->AddInt32("passes", 3);
       },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BBusValue result = BBusValue::Dictionary();
    c.fill(&result);
    LearnOutcome outcome;
    std::string error;
    EXPECT_EQ(Read_Learn_Result(result, &outcome, &error), c.reads) << error;
    if (c.reads) {
      EXPECT_EQ(Format_Learn_Outcome(outcome), c.printed);
    } else {
      // Only the presence of an error text is checked, so its wording may change without breaking
      // this test.
      EXPECT_FALSE(error.empty());
    }
  }
  BBusValue validated = BBusValue::Dictionary();
  validated.AddString("result", "OK");
  // The validation figures sit in a nested "info" dictionary, while the passes above are read from
  // the top level.
  BBusValue info = BBusValue::Dictionary();
  info.AddUInt32("best_pass", 17);
  info.AddDouble("validation_error", 0.25);
  validated.AddValue("info", info);
  LearnOutcome outcome;
  std::string error;
  ASSERT_TRUE(Read_Learn_Result(validated, &outcome, &error)) << error;
  EXPECT_EQ(outcome.best_pass, std::optional<std::int32_t>(17));
  EXPECT_EQ(outcome.validation_error, std::optional<double>(0.25));
  // A figure that was not sent stays empty and does not read as 0.
  EXPECT_FALSE(outcome.validation_accuracy);
}

// A network's typed info as the listing the envelope's list gives: the listing's names and JSON types.
TEST(InfoListingTest, TheInfoUnderTheListingsNamesAndItsAnnotations) {
  // The JSON follows the order in which the entries are added here, so moving a line means moving
  // its part of the expected text. "momentum" and "seed" change their names on the way, and the
  // array of annotation entries becomes an object.
  BBusValue info = BBusValue::Dictionary();
  info.AddInt32("generation", -1);
  info.AddString("file", "1798-1");
  BBusValue layers = BBusValue::Array("u");
  for (uint32 size : {2u, 4u, 1u}) layers.AddItem(BBusValue::UInt32(size));
  info.AddValue("layers", layers);
  info.AddDouble("momentum", 0.9);
  info.AddUInt32("seed", 42);
  info.AddValue("size_bytes", BBusValue::UInt64(1957));
  info.AddBool("stopped_at_bound", false);
  BBusValue notes = BBusValue::Array("{ss}");
  notes.AddEntry(BBusValue::String("bias_input"), BBusValue::String("1"));
  info.AddValue("annotations", notes);
  EXPECT_EQ(Info_Listing_Json(info),
            R"({"generation":-1,"file":"1798-1","layers":[2,4,1],"momentum_term":0.9,"random_seed":42,)"
            R"("size_bytes":1957,"stopped_at_bound":false,"annotations":{"bias_input":"1"}})");

  std::map<std::string, std::string> annotations;
  std::string error;
  std::string file;
  std::vector<std::int32_t> sizes;
  // The file and the layer sizes are optional results, left out in the second call below. The
  // number passed is the generation that an error text names.
  ASSERT_TRUE(Read_Info_Annotations(info, -1, &annotations, &error, &file, &sizes)) << error;
  EXPECT_EQ(annotations, (std::map<std::string, std::string>{{"bias_input", "1"}}));
  EXPECT_EQ(file, "1798-1");
  EXPECT_EQ(sizes, (std::vector<std::int32_t>{2, 4, 1}));

  // Annotations that are an array of doubles instead of string entries.
  BBusValue odd = BBusValue::Dictionary();
  odd.AddValue("annotations", BBusValue::Doubles({1, 2}));
  EXPECT_FALSE(Read_Info_Annotations(odd, 0, &annotations, &error));
  EXPECT_EQ(error, "the annotations of generation 0 are not an object of strings");
  // The map still held "bias_input" from the read above, so being empty shows that a failed read
  // clears it.
  EXPECT_TRUE(annotations.empty());
}

TEST(EvaluateResultTest, FiguresOfClassesOnlyWithAWholeConfusionMatrix) {
  BBusValue result = BBusValue::Dictionary();
  // Rows and an error are enough for a result to read; the class figures are then left unset.
  result.AddUInt32("rows", 4);
  result.AddDouble("mean_squared_error", 0.125);
  EvaluationFigures figures;
  std::string error;
  ASSERT_TRUE(Read_Evaluate_Result(result, &figures, &error)) << error;
  EXPECT_EQ(figures.rows, 4);
  EXPECT_FALSE(figures.classes);
  result.AddDouble("accuracy", 0.75);
  result.AddDouble("log_loss", 0.5);
  result.AddUInt32("classes", 2);
  BBusValue confusion = BBusValue::Array("u");
  // Two classes need a matrix of 2 x 2 = 4 cells, and only three are given at first.
  for (uint32 cell : {2u, 0u, 1u}) confusion.AddItem(BBusValue::UInt32(cell));
  // The short matrix goes into a copy, so that `result` itself can still take the complete one
  // below.
  BBusValue short_matrix = result;
  short_matrix.AddValue("confusion", confusion);
  EXPECT_FALSE(Read_Evaluate_Result(short_matrix, &figures, &error));
  confusion.AddItem(BBusValue::UInt32(1));
  result.AddValue("confusion", confusion);
  ASSERT_TRUE(Read_Evaluate_Result(result, &figures, &error)) << error;
  EXPECT_EQ(figures.class_count, 2);
  EXPECT_EQ(figures.confusion, (std::vector<std::int32_t>{2, 0, 1, 1}));
  // An empty dictionary is refused, although the class figures alone could be missing.
  EXPECT_FALSE(Read_Evaluate_Result(BBusValue::Dictionary(), &figures, &error));
}

}  // namespace
}  // namespace client
