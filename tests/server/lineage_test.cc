// The lineage of a stored network: its JSON both ways, the refusals of a lineage brought in by an import,
// and the sidecar line that lets start-up restore it.
#include "server/store/lineage.h"

#include <gtest/gtest.h>

#include <string>

#include "server/store/network_tags.h"

namespace {

// The tests compare against this value as a whole, so each call builds it afresh. Members left
// unset here, such as the momentum term, the network id and the validation fields, let the tests
// check how absent values are written.
NetworkLineage Sample() {
  NetworkLineage lineage;
  lineage.layers = std::vector<int32>{3, 2};
  lineage.learning_rate = 0.1 + 0.2;  // not a short decimal: the JSON must keep every bit
  // The lowest int32, written as a subtraction because 2147483648 does not fit an int before the
  // minus sign is applied. One past the other end, 2147483648, is among the refusals below.
  lineage.random_seed = -2147483647 - 1;
  lineage.passes = 12;
  lineage.data_digest = "sha256:00";
  lineage.origin = kOriginTrained;
  // Each entry is split at its first '=': "note" gets a value that holds quotes and another '=',
  // and "k=" becomes a key with an empty value.
  lineage.annotations = std::vector<std::string>{"labels=cat,dog", "note=a \"quoted\" = sign", "k="};
  lineage.curve = std::vector<CurvePoint>{{1, 0, 0.75}, {12, 4, 1.0 / 3}};
  return lineage;
}

TEST(LineageTest, TheJsonNamesEveryFieldInOrderAndReadsBackTheSame) {
  const std::string json = Lineage_Json(Sample(), /*with_curve=*/false);
  // Found at position 0, the text is the very start of the JSON, which fixes the order of the
  // members. An unset momentum term is written as null, not left out.
  EXPECT_EQ(json.find("{\"layers\":[3,2],\"learning_rate\":0.30000000000000004,\"momentum_term\":null,"), 0u)
      << json;
  EXPECT_NE(json.find("\"annotations\":{\"labels\":\"cat,dog\",\"note\":\"a \\\"quoted\\\" = sign\",\"k\":\"\"}}"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("curve"), std::string::npos);

  // The curve has to be written here, since the sample has one and would not compare equal without
  // it.
  NetworkLineage read;
  ASSERT_TRUE(Parse_Lineage_Json(Lineage_Json(Sample(), /*with_curve=*/true), &read).Ok());
  EXPECT_EQ(read, Sample());
  NetworkLineage empty;
  ASSERT_TRUE(Parse_Lineage_Json(Lineage_Json(NetworkLineage(), true), &empty).Ok());
  EXPECT_TRUE(empty.Empty());
}

TEST(LineageTest, ALineageThatCannotBeUsedIsRefusedWithWhatIsWrong) {
  struct Case {
    std::string json;
    std::string says;  // a part of the refusal's text
  };
  // The loop runs to kMaxCurvePoints inclusive, which makes one point more than the limit. The
  // layers below also go one over: a first 1, then kMaxLineageLayers more.
  const std::string many_points = [] {
    std::string points;
    for (size_t i = 0; i <= kMaxCurvePoints; ++i) points += (i ? "," : "") + std::string("[1,0,0.5]");
    return "{\"curve\":[" + points + "]}";
  }();
  std::string many_layers = "{\"layers\":[1";
  for (size_t i = 0; i < kMaxLineageLayers; ++i) many_layers += ",1";
  many_layers += "]}";
  // Each text breaks one rule and is paired with words its refusal must contain, so a case cannot
  // pass by being refused for some other reason.
  const Case cases[] = {
      {"", "not JSON"},
      {"{\"layers\":[2,1]", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {"{\"layers\":[2]}", "layers must be an array of 2 to 1000"},
      {"{\"layers\":[2,0]}", "layers must be"},
      {"{\"layers\":\"2,1\"}", "layers must be"},
      {many_layers, "layers must be"},
      {"{\"learning_rate\":\"0.5\"}", "learning_rate must be a number"},
      {"{\"passes\":-1}", "passes must be an integer from 0"},
      {"{\"random_seed\":2147483648}", "random_seed must be an integer"},
      {"{\"patterns\":1.5}", "patterns must be an integer"},
      {"{\"origin\":7}", "origin must be a string"},
      {"{\"data_digest\":\"" + std::string(200, 'x') + "\"}", "data_digest must be a string of at most 128"},
      {"{\"annotations\":[\"a=b\"]}", "annotations must be an object"},
      {"{\"annotations\":{\"a\":1}}", "annotations must be an object"},
      {"{\"annotations\":{\"\":\"x\"}}", "annotations must be an object"},
      {"{\"annotations\":{\"a=b\":\"x\"}}", "annotations must be an object"},
      {"{\"annotations\":{\"a\":\"" + std::string(kMaxAnnotationBytes, 'x') + "\"}}", "annotations must be"},
      {"{\"curve\":[[0,0,0.5]]}", "curve must be an array"},
      {"{\"curve\":[[1,0]]}", "curve must be an array"},
      {many_points, "curve must be an array of at most 1000"},
      {"{\"x\":\"" + std::string(kMaxLineageTextBytes, 'x') + "\"}", "longer than"},
      {"{\"network_id\":\"production\"}", "network_id \"production\" is not a network id"},
      {"{\"network_id\":\"0123456789abcdef0123456789abcdef\"}", "is not a network id"},
      {"{\"network_id\":\"0123456789ab-cdef-0123-4567-89abcdef012\"}", "is not a network id"},
      {"{\"network_id\":7}", "network_id must be a string"},
  };
  for (const Case& c : cases) {
    // Some of these texts are thousands of bytes long; the first 60 are enough to tell the cases
    // apart.
    SCOPED_TRACE(c.json.substr(0, 60));
    // Starts out filled, so that a parse which stores some members before it meets the bad one
    // shows up in the comparison at the end of the loop.
    NetworkLineage lineage = Sample();
    const Status status = Parse_Lineage_Json(c.json, &lineage);
    EXPECT_TRUE(status.Is_Invalid_Argument()) << status.To_String();
    EXPECT_NE(status.Text().find(c.says), std::string::npos) << status.Text();
    EXPECT_EQ(lineage, Sample()) << "unchanged";
  }
}

TEST(LineageTest, ANetworkIdIsRandomAndReadsBack) {
  const std::string id = New_Network_Id();
  EXPECT_TRUE(Is_Network_Id(id)) << id;
  // In the 8-4-4-4-12 layout of a UUID, index 14 is the first digit of the third group, the
  // version; 4 marks a random one.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(New_Network_Id(), id);
  NetworkLineage lineage = Sample();
  lineage.network_id = id;
  NetworkLineage read;
  ASSERT_TRUE(Parse_Lineage_Json(Lineage_Json(lineage, /*with_curve=*/true), &read).Ok());
  EXPECT_EQ(read, lineage);
  // Unlike the momentum term, an unset id is left out altogether instead of being written as null.
  EXPECT_EQ(Lineage_Json(Sample(), false).find("network_id"), std::string::npos) << "only when it is set";
}

TEST(LineageTest, MembersItDoesNotKnowAndNullsAreSkipped) {
  NetworkLineage lineage;
  // The known member comes last on purpose: "unlearned" is read only if the null and the nested
  // unknown object before it are passed over without ending the parse.
  ASSERT_TRUE(Parse_Lineage_Json("{\"generation\":0,\"passes\":null,\"future\":{\"x\":[1]},\"unlearned\":2}", &lineage)
                  .Ok());
  EXPECT_FALSE(lineage.passes);
  EXPECT_EQ(lineage.unlearned, std::optional<int32>(2));
}

TEST(LineageTest, TheSidecarKeepsTheLineageAndAnOlderSidecarHasNone) {
  const NetworkTags tags("application/x-a", 1766656812345678901, Sample());
  const std::string text = Format_Tags(tags);
  EXPECT_EQ(text.find("cogniflux-tags 1\nsignature application/x-a\ncreated 1766656812345678901\nlineage {"), 0u);
  EXPECT_EQ(text.back(), '\n');
  // The sidecar is read by lines, one each for the header, signature, creation time and lineage. A
  // raw line break inside the JSON would cut the lineage short.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << "the lineage is one line";
  NetworkTags read;
  ASSERT_TRUE(Parse_Tags(text, &read).Ok());
  // The sample has a curve, so equality also shows that the sidecar's lineage line includes it.
  EXPECT_EQ(read.lineage, Sample());

  // Without a lineage the line is missing entirely, so the text ends after the creation time.
  EXPECT_EQ(Format_Tags(NetworkTags("application/x-a", 5)), "cogniflux-tags 1\nsignature application/x-a\ncreated 5\n");
  // A lineage line that cannot be read leaves the tags usable.
  ASSERT_TRUE(Parse_Tags("cogniflux-tags 1\nsignature s\ncreated 5\nlineage {broken\n", &read).Ok());
  EXPECT_EQ(read.signature, "s");
  // The previous parse left the sample's lineage in this same object, so an empty one here means
  // that Parse_Tags clears what it cannot read.
  EXPECT_TRUE(read.lineage.Empty());
}

// Only a network kept at its bound names "stopped_at_bound": every other lineage reads as it always has.
TEST(LineageTest, StoppedAtTheBoundIsNamedLastAndOnlyWhenSet) {
  EXPECT_EQ(Lineage_Json(Sample(), true).find("stopped_at_bound"), std::string::npos);
  NetworkLineage stopped = Sample();
  stopped.stopped_at_bound = true;
  const std::string json = Lineage_Json(stopped, /*with_curve=*/false);
  // The distance from the last match to the end equals the length of the match only when the JSON
  // ends with it. With no match, rfind gives npos and the lengths differ.
  EXPECT_EQ(json.size() - json.rfind(",\"stopped_at_bound\":true}"), std::string(",\"stopped_at_bound\":true}").size())
      << json;
  // As the flag is the last member, the last comma is its own. Cutting there and closing the brace
  // must give the plain sample's JSON, byte for byte.
  EXPECT_EQ(json.substr(0, json.rfind(',')) + "}", Lineage_Json(Sample(), false));
  for (const bool value : {true, false}) {
    stopped.stopped_at_bound = value;
    NetworkLineage read;
    ASSERT_TRUE(Parse_Lineage_Json(Lineage_Json(stopped, true), &read).Ok());
    EXPECT_EQ(read, stopped);
  }
  NetworkLineage lineage = Sample();
  // The number 1 is not taken for true, and the refusal leaves the lineage as it was.
  const Status status = Parse_Lineage_Json("{\"stopped_at_bound\":1}", &lineage);
  EXPECT_TRUE(status.Is_Invalid_Argument());
  EXPECT_NE(status.Text().find("stopped_at_bound must be true or false"), std::string::npos) << status.Text();
  EXPECT_EQ(lineage, Sample());
}

// A curve point of a learn with validation has its validation error as a fourth figure; a curve without
// them keeps its triples, and the training fields end with the validation patterns' digest.
TEST(LineageTest, AValidationCurveHasFourFiguresAPointAndReadsBackTheSame) {
  EXPECT_NE(Lineage_Json(Sample(), true).find("\"curve\":[[1,0,0.75],[12,4,0.3333333333333333]]"), std::string::npos);
  // Both points get a validation error; the second, 0.1 + 0.2, needs all 17 digits to read back as
  // the same double.
  NetworkLineage validated = Sample();
  (*validated.curve)[0].validation_error = 0.5;
  (*validated.curve)[1].validation_error = 0.1 + 0.2;
  validated.patience = 3;
  validated.best_pass = 12;
  validated.validation_digest = "sha256:01";
  const std::string json = Lineage_Json(validated, true);
  EXPECT_NE(json.find("\"curve\":[[1,0,0.75,0.5],[12,4,0.3333333333333333,0.30000000000000004]]"), std::string::npos)
      << json;
  // The same test for an ending as for the bound's flag: nothing may follow the digest, and the
  // best pass comes directly before it.
  EXPECT_EQ(json.size() - json.rfind(",\"best_pass\":12,\"validation_digest\":\"sha256:01\"}"),
            std::string(",\"best_pass\":12,\"validation_digest\":\"sha256:01\"}").size())
      << json;
  NetworkLineage read;
  ASSERT_TRUE(Parse_Lineage_Json(json, &read).Ok());
  EXPECT_EQ(read, validated);
  // A fourth figure must be a number, and a fifth is one too many.
  for (const char* bad : {"{\"curve\":[[1,0,0.5,\"x\"]]}", "{\"curve\":[[1,0,0.5,0.5,0.5]]}"}) {
    const Status status = Parse_Lineage_Json(bad, &read);
    EXPECT_TRUE(status.Is_Invalid_Argument()) << bad;
    EXPECT_NE(status.Text().find("curve must be an array"), std::string::npos) << status.Text();
  }
  // Still the lineage parsed before the loop, so neither refused curve replaced any of it.
  EXPECT_EQ(read, validated);
}

TEST(LineageTest, CreationTimesAreRfc3339InUtc) {
  EXPECT_EQ(Rfc3339_Utc(0), "1970-01-01T00:00:00.000000000Z");
  // The argument is in nanoseconds since 1970: 1766656812 seconds give the date and time, and the
  // remaining 345678901 the fraction. All nine digits are written, even when they are zero as
  // above.
  EXPECT_EQ(Rfc3339_Utc(1766656812345678901), "2025-12-25T10:00:12.345678901Z");
}

}  // namespace
