// The node and link tickets as a fresh process sees them: nothing is built before these tests.
#include <gtest/gtest.h>

#include "core/base_network.h"
#include "core/lien_sur_un_reseau.h"
#include "core/neurone_sur_un_reseau.h"

TEST(TicketTest, FirstIdsOfAProcessAndANetworkBetweenTwoNodes) {
  Neurone_Sur_Un_Reseau first(1, 1);
  Base_Network network;
  Neurone_Sur_Un_Reseau second(1, 1);
  EXPECT_EQ(first.Id(), 0);
  EXPECT_EQ(network.Id(), 1);
  EXPECT_EQ(second.Id(), 2);

  // Links count on their own, whatever nodes came before.
  Lien_Sur_Un_Reseau link(1);
  Lien_Sur_Un_Reseau next_link(1);
  EXPECT_EQ(link.Id(), 0);
  EXPECT_EQ(next_link.Id(), 1);
  EXPECT_EQ(Neurone_Sur_Un_Reseau::ticket.load(), 2);
}
