/* Learns XOR on the Cogniflux server through libcogniflux and thinks on the four inputs.
 *
 *   cc example.c $(pkg-config --cflags --libs cogniflux-1) -o example && ./example
 *
 * It uses the session bus (or the address given as its argument) and the application signature
 * application/x-vnd.cogniflux-example-c. It prints the learn's passes, then one line per input: the two
 * inputs and the network's output, tab-separated; it exits with 1, printing the server's error, on a failure.
 */
#include <stdio.h>

#include <cogniflux.h>

static int fail(const char *what, cfx_error *error) {
  fprintf(stderr, "example: %s: %s (%s)\n", what, error->message ? error->message : "",
          error->name ? error->name : "");
  cfx_error_clear(error);
  return 1;
}

int main(int argc, char **argv) {
  static const uint32_t layers[] = {2, 4, 1};
  static const double inputs[] = {0, 0, 0, 1, 1, 0, 1, 1};
  static const double targets[] = {0, 1, 1, 0};
  cfx_error error = CFX_ERROR_INIT;
  cfx_client *client = NULL;
  if (cfx_client_new("application/x-vnd.cogniflux-example-c", argc > 1 ? argv[1] : NULL, &client, &error) < 0) {
    return fail("cannot connect", &error);
  }

  cfx_settings *settings = cfx_settings_new();
  if (settings == NULL) {
    cfx_client_free(client);
    return 1;
  }
  cfx_settings_set_layers(settings, layers, 3);
  cfx_settings_set_learning_rate(settings, 0.5);
  cfx_settings_set_momentum(settings, 0.9);
  cfx_settings_set_tolerance(settings, 0.1);
  cfx_settings_set_seed(settings, 42);
  cfx_settings_set_max_passes(settings, 100000);

  cfx_learn_result result = {0};
  const int learned = cfx_learn(client, settings, inputs, 8, targets, 4, &result, &error);
  cfx_settings_free(settings);
  if (learned < 0) {
    cfx_client_free(client);
    return fail("learn", &error);
  }
  printf("%s\npasses: %u\nunlearned: %u\n", result.result, (unsigned)result.passes, (unsigned)result.unlearned);
  cfx_learn_result_clear(&result);

  double *outputs = NULL;
  size_t output_count = 0;
  if (cfx_think(client, 0, inputs, 8, &outputs, &output_count, &error) < 0) {
    cfx_client_free(client);
    return fail("think", &error);
  }
  for (size_t row = 0; row < output_count; ++row) {
    printf("%g\t%g\t%.17g\n", inputs[2 * row], inputs[2 * row + 1], outputs[row]);
  }
  cfx_free(outputs);
  cfx_client_free(client);
  return 0;
}
