// The retention rule alone (server/store/retention.h): which networks go, newest first in, oldest first out.
#include "server/store/retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each row becomes a list of networks for one Plan_Aging call, which must either report the
// positions to remove or refuse the change.
TEST(RetentionTest, TheOldestUnprotectedNetworksGoOrTheChangeIsRefused) {
  const struct {
    const char* what;
    std::string networks;  // newest first: 'p' named or pinned, '.' neither
    // In order: whether a learn is adding a network, the count to keep, the bound, and the total
    // held against it. A bound of 0 sets no limit, so the {true, 5, 0, 0} rows test the count
    // alone.
    AgingCase change;
    // Positions in the string, compared in order, so the oldest (highest) comes first. Lowering
    // "..p.p.." to 3 sheds four of seven: 6, 5, 3, 1, passing over the protected 4 and 2.
    std::vector<size_t> going;
    bool refused;
  } cases[] = {
      {"a learn below the count", "...", {true, 5, 0, 0}, {}, false},
      {"a learn at the count: the oldest goes", ".....", {true, 5, 0, 0}, {4}, false},
      {"a protected oldest stays, the next goes", "...pp", {true, 5, 0, 0}, {2}, false},
      {"every other one protected: refused", "ppppp", {true, 5, 0, 0}, {}, true},
      {"a lowered count: the oldest unprotected beyond it", "..p.p..", {false, 3, 0, 0}, {6, 5, 3, 1}, false},
      {"a count below the protected ones", "pp.", {false, 1, 0, 0}, {2}, true},
      {"at the bound: one of its own goes", "..", {true, 5, 10, 10}, {1}, false},
      {"under the bound: nothing", "..", {true, 5, 10, 9}, {}, false},
      {"at the bound with nothing to age: refused", "p", {true, 5, 10, 10}, {}, true},
      {"at the bound, a new signature: refused", "", {true, 5, 10, 10}, {}, true},
      {"a bound plays no part without a learn", "..", {false, 5, 1, 10}, {}, false},
  };
  for (const auto& c : cases) {
    std::vector<RetainedNetwork> networks;
    for (const char kind : c.networks) networks.push_back({kind == 'p'});
    std::vector<size_t> going;
    const Status status = Plan_Aging("application/x-a", networks, c.change, &going);
    EXPECT_EQ(status.Is_Refused(), c.refused) << c.what << ": " << status.To_String();
    // A refusal is checked for naming the signature; the row's positions are compared only on
    // success.
    if (c.refused) {
      EXPECT_NE(status.Text().find("application/x-a"), std::string::npos) << status.Text();
    } else {
      EXPECT_EQ(going, c.going) << c.what;
    }
  }
}

}  // namespace
