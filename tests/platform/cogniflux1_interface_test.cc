// The server's typed interface as protocol/cogniflux1_interface.h describes it, served by an application on
// a private bus before any of its methods is: its live introspection is dist/org.cogniflux.Cogniflux1.xml.
#include "protocol/cogniflux1_interface.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/bus_object.h"
#include "tests/platform/bus_test_client.h"
#include "tests/platform/introspection_shape.h"
#include "tests/platform/test_app.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"

namespace messaging_test {
namespace {

// Publishes a server object and one job object, asks each for its introspection over the bus, and
// compares the merged result with the interface file. A last call shows that a described method
// can be reached but is refused.
TEST(CognifluxInterfaceTest, TheDescribedObjectsIntrospectAsTheInterfaceFile) {
  test_support::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  TestApp app("application/x-vnd.test-cogniflux1");
  ASSERT_EQ(app.InitCheck(), B_OK);
  ASSERT_EQ(app.RequestName(protocol::kCognifluxBusName), B_OK);
  // Both descriptions are passed by address below, so they are declared before the objects and
  // outlive them.
  const bus_interface_info server_interface = protocol::Cogniflux_Interface();
  const bus_interface_info learn_interface = protocol::Learn_Interface();
  std::string why;
  auto server = std::make_unique<BBusObject>(&app, protocol::kCognifluxPath);
  // The null stands where nothing is given to serve the methods; the call to Think below therefore
  // ends in an error.
  ASSERT_EQ(server->AddInterface(&server_interface, nullptr, &why), B_OK) << why;
  ASSERT_EQ(server->AddObjectManager(), B_OK);
  ASSERT_EQ(server->Publish(), B_OK);
  const std::string job_path = std::string(protocol::kLearnPathPrefix) + "1";
  auto job = std::make_unique<BBusObject>(&app, job_path.c_str());
  ASSERT_EQ(job->AddInterface(&learn_interface, nullptr, &why), B_OK) << why;
  ASSERT_EQ(job->Publish(), B_OK);

  {
    // The inner scope ends the client first and then the loop, before the objects are taken down.
    LoopThread loop(&app);
    ASSERT_TRUE(app.WaitUntilReady());
    BusTestClient client;
    ASSERT_TRUE(client.ok());
    IntrospectionShape live;
    for (const std::string& path : {std::string(protocol::kCognifluxPath), job_path}) {
      BusAnswer answer = client.Call(protocol::kCognifluxBusName, path, "org.freedesktop.DBus.Introspectable",
                                     "Introspect");
      // Stops before values[0] is read when the call gave an error instead of one value.
      ASSERT_EQ(answer.values.size(), 1u) << path << ": " << answer.error_message;
      std::string xml;
      answer.values[0].GetString(&xml);
      IntrospectionShape part;
      ASSERT_TRUE(ReadIntrospectionShape(xml, &part, &why)) << why;
      // The file describes both objects' interfaces together, so neither answer alone would match
      // it.
      live.insert(part.begin(), part.end());
    }
    IntrospectionShape file;
    ASSERT_TRUE(ReadIntrospectionShape(test_support::ReadWholeFile(DBUS_API_XML), &file, &why)) << why;
    // Comparing with an empty list makes a failure print the differences themselves.
    EXPECT_EQ(CompareShapes(live, file), std::vector<std::string>{});

    // Described, not served yet.
    BusAnswer think = client.Call(protocol::kCognifluxBusName, protocol::kCognifluxPath, protocol::kCognifluxInterface,
                                  "Think", {BBusValue::String("application/x-vnd.demo"), BBusValue::Int32(0),
                                            BBusValue::Doubles({0, 1})});
    EXPECT_EQ(think.error_name, "org.freedesktop.DBus.Error.NotSupported");
    EXPECT_EQ(think.error_message, "org.cogniflux.Cogniflux1.Think is not served yet");
  }
  // Both objects hold a pointer to app, so they go while it still exists.
  job.reset();
  server.reset();
}

}  // namespace
}  // namespace messaging_test
