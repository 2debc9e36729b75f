/* Learns XOR (2-4-1) through the typed interface and prints the outputs of its four rows, one a line: a C
 * client on the proxy that gdbus-codegen makes from dist/org.cogniflux.Cogniflux1.xml (build.sh). */
#include <stdio.h>

#include "cogniflux1.h"

static const char kApplication[] = "application/x-vnd.example";

static int Fail(const char* what, GError* error) {
  fprintf(stderr, "xor-client: %s: %s\n", what, error->message); /* names the D-Bus error and its text */
  g_error_free(error);
  return 1;
}

int main(void) {
  static const double inputs[] = {0, 0, 0, 1, 1, 0, 1, 1};
  static const double targets[] = {0, 1, 1, 0};
  GError* error = NULL;
  CfxCogniflux1* server = cfx_cogniflux1_proxy_new_for_bus_sync(
      G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, "org.cogniflux.Cogniflux1",
      "/org/cogniflux/Cogniflux1", NULL, &error);
  if (server == NULL) return Fail("no server", error);
  /* LearnAndWait answers when the training has ended: no time-out. */
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(server), G_MAXINT);
  GVariant* settings = g_variant_new_parsed(
      "{'layers': <[uint32 2, 4, 1]>, 'learning_rate': <0.5>, 'momentum': <0.9>, 'tolerance': <0.1>,"
      " 'seed': <uint32 42>}");
  GVariant* result = NULL;
  if (!cfx_cogniflux1_call_learn_and_wait_sync(
          server, kApplication, settings, g_variant_new_fixed_array(G_VARIANT_TYPE_DOUBLE, inputs, 8, sizeof(double)),
          g_variant_new_fixed_array(G_VARIANT_TYPE_DOUBLE, targets, 4, sizeof(double)), &result, NULL, &error)) {
    return Fail("LearnAndWait", error);
  }
  guint32 passes = 0;
  g_variant_lookup(result, "passes", "u", &passes);
  printf("learned in %u passes\n", passes);
  GVariant* outputs = NULL;
  if (!cfx_cogniflux1_call_think_sync(server, kApplication, 0,
                                      g_variant_new_fixed_array(G_VARIANT_TYPE_DOUBLE, inputs, 8, sizeof(double)),
                                      &outputs, NULL, &error)) {
    return Fail("Think", error);
  }
  gsize count = 0;
  const double* values = g_variant_get_fixed_array(outputs, &count, sizeof(double));
  for (gsize k = 0; k < count; ++k) printf("%.17g\n", values[k]);
  g_variant_unref(outputs);
  g_variant_unref(result);
  g_object_unref(server);
  return 0;
}
