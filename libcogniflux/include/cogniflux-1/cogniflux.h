/* libcogniflux: the C client of the Cogniflux server's typed D-Bus interface, org.cogniflux.Cogniflux1
 * (docs/dbus-api.md). A program trains networks, thinks with them and manages the stored ones by calling
 * these functions; it never links a neural-network library and needs no bus name or object of its own.
 *
 * Build a program with `cc prog.c $(pkg-config --cflags --libs cogniflux-1)`.
 *
 * Thread rule: a cfx_client, and the cfx_job objects made through it, are used by one thread at a time (the
 * library takes no locks; the underlying bus connection is one thread's). Distinct clients are independent
 * and may be used from different threads at once. Callbacks run only inside cfx_client_dispatch, on the
 * thread that called it, never inside a blocking call.
 *
 * Results: every function that can fail returns 0 on success and a negative errno-style number on failure.
 * A failure fills the caller's cfx_error (when the pointer given is not NULL) with the D-Bus error's name and
 * the server's text, for example "org.cogniflux.Cogniflux1.Error.NotFound" and "Entry of NetworkFile Not
 * Found"; a fault found before anything is sent (a NULL argument where one is needed) is named
 * "org.freedesktop.DBus.Error.InvalidArgs" with a message that names the argument. The settings' setters
 * return -EINVAL for a NULL argument and -ENOMEM when a copy does not fit, without an error object. A cfx_error must start
 * cleared (CFX_ERROR_INIT or all zero) and is emptied again with cfx_error_clear.
 *
 * Ownership: every pointer a function returns through an argument belongs to the caller and is released as
 * that function says (cfx_free, cfx_error_clear, cfx_learn_result_clear, cfx_evaluation_clear,
 * cfx_network_info_clear, cfx_network_infos_free, cfx_settings_free, cfx_job_free, cfx_client_free). Pointers given to a callback
 * are valid only during the callback. Input arrays and strings are copied before the function returns.
 */
#ifndef COGNIFLUX_1_COGNIFLUX_H
#define COGNIFLUX_1_COGNIFLUX_H

#include <stddef.h>
#include <stdint.h>

/* The library exports these functions and nothing else. */
#if defined(__GNUC__)
#define CFX_API __attribute__((visibility("default")))
#else
#define CFX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Errors -------------------------------------------------------------------------------------------- */

typedef struct cfx_error {
  char *name;    /* the D-Bus error name, or NULL when no error is held; owned by the cfx_error */
  char *message; /* the server's (or the library's) text; owned by the cfx_error */
} cfx_error;

#define CFX_ERROR_INIT {NULL, NULL}

/* Frees the error's strings and sets both to NULL; a cleared or NULL error is left as it is. Any thread. */
CFX_API void cfx_error_clear(cfx_error *error);

/* Frees memory the library handed out (think outputs, an exported text). NULL is allowed. Any thread. */
CFX_API void cfx_free(void *memory);

/* ---- Client -------------------------------------------------------------------------------------------- */

typedef struct cfx_client cfx_client;

/* Connects to the bus and makes a client acting for `application` (a signature such as
 * "application/x-vnd.example": the name under which the server keeps the client's networks). `address` is a
 * D-Bus address ("unix:path=..."), or NULL for the session bus. On success *client is a new client, to be
 * freed with cfx_client_free. The server itself is reached on the first call (the bus may start it).
 * Any thread; the new client is then used by one thread at a time (it may be handed to another thread
 * between calls). */
CFX_API int cfx_client_new(const char *application, const char *address, cfx_client **client, cfx_error *error);

/* Closes the connection and frees the client. Jobs still held by the caller stay valid to free but no longer
 * call back; cfx_job_cancel on them fails. NULL is allowed. The client's thread; never inside a callback. */
CFX_API void cfx_client_free(cfx_client *client);

/* The application the client acts for; owned by the client. */
CFX_API const char *cfx_client_get_application(const cfx_client *client);

/* ---- Learn settings ------------------------------------------------------------------------------------ */

/* The settings of a learn. layers, learning_rate, momentum and tolerance are required; every other setting
 * is left to the server's default until it is set. The values are checked by the server, whose error names
 * the setting. A settings object is used by one thread at a time. */
typedef struct cfx_settings cfx_settings;

/* A new settings object with nothing set, or NULL when memory ran out; free it with cfx_settings_free. */
CFX_API cfx_settings *cfx_settings_new(void);
CFX_API void cfx_settings_free(cfx_settings *settings); /* NULL is allowed */

/* Neurons per layer, input layer first (copied). */
CFX_API int cfx_settings_set_layers(cfx_settings *settings, const uint32_t *sizes, size_t count);
CFX_API void cfx_settings_set_learning_rate(cfx_settings *settings, double rate);
CFX_API void cfx_settings_set_momentum(cfx_settings *settings, double momentum);
CFX_API void cfx_settings_set_tolerance(cfx_settings *settings, double tolerance);
CFX_API void cfx_settings_set_seed(cfx_settings *settings, uint32_t seed);
CFX_API void cfx_settings_set_max_passes(cfx_settings *settings, uint32_t max_passes);
CFX_API void cfx_settings_set_tolerated_failures(cfx_settings *settings, uint32_t patterns);
/* Nonzero: the network reached at the bound is stored ("Stopped at the bound") instead of NotConverged. */
CFX_API void cfx_settings_set_keep_unconverged(cfx_settings *settings, int keep);
/* Adds (or replaces) one annotation kept with the network; both strings are copied. */
CFX_API int cfx_settings_set_annotation(cfx_settings *settings, const char *key, const char *value);
/* A repeat of a recent learn with the same token is answered as the first (copied). */
CFX_API int cfx_settings_set_request_token(cfx_settings *settings, const char *token);
/* "squared" (the default) or "cross_entropy" (copied). */
CFX_API int cfx_settings_set_error_function(cfx_settings *settings, const char *function);
/* "sigmoid" (the default) or "softmax", with "cross_entropy" only (copied). */
CFX_API int cfx_settings_set_output_function(cfx_settings *settings, const char *function);
CFX_API void cfx_settings_set_bias(cfx_settings *settings, int bias);
CFX_API void cfx_settings_set_shuffle(cfx_settings *settings, int shuffle);
/* The part of the patterns held out for validation, above 0 and below 1. */
CFX_API void cfx_settings_set_validation_fraction(cfx_settings *settings, double fraction);
CFX_API void cfx_settings_set_patience(cfx_settings *settings, uint32_t passes);
/* Trains on from the stored network of this generation (0 to -4) of the same layers and functions. */
CFX_API void cfx_settings_set_warm_start(cfx_settings *settings, int32_t generation);
/* Training ends once this many seconds have passed, as at max_passes (finite, above 0). */
CFX_API void cfx_settings_set_time_limit(cfx_settings *settings, double seconds);
/* Validation patterns of the learn's own, in place of a validation fraction, given flat as a learn's patterns
 * (copied): `inputs` holds their input vectors one after the other, `outputs` their target vectors. A count of
 * 0 for both takes them away again. */
CFX_API int cfx_settings_set_validation_patterns(cfx_settings *settings, const double *inputs, size_t input_count,
                                                 const double *outputs, size_t output_count);

/* Patterns of more bytes than this go to the server in a sealed memfd instead of in the call. */
#define CFX_INLINE_PATTERN_BYTES (16u * 1024u * 1024u)

/* ---- Networks ------------------------------------------------------------------------------------------ */

typedef struct cfx_annotation {
  char *key;
  char *value;
} cfx_annotation;

/* Which members of a cfx_network_info the server knew (a member not known is left at zero). */
enum {
  CFX_INFO_LEARNING_RATE = 1u << 0,
  CFX_INFO_MOMENTUM = 1u << 1,
  CFX_INFO_TOLERANCE = 1u << 2,
  CFX_INFO_FINAL_ERROR = 1u << 3,
  CFX_INFO_TRAINING_SECONDS = 1u << 4,
  CFX_INFO_SEED = 1u << 5,
  CFX_INFO_TOLERATED_FAILURES = 1u << 6,
  CFX_INFO_PASSES = 1u << 7,
  CFX_INFO_UNLEARNED = 1u << 8,
  CFX_INFO_PATTERNS = 1u << 9,
  CFX_INFO_STOPPED_AT_BOUND = 1u << 10
};

/* One stored network, as DescribeNetwork gives it. Every pointer is owned by the info and freed by
 * cfx_network_info_clear; a string not given by the server is NULL. */
typedef struct cfx_network_info {
  int32_t generation; /* 0 the newest, -1 to -4 the older ones */
  char *file;         /* the network's file in the store */
  char *created;      /* when it was stored, RFC 3339 */
  char *origin;       /* "trained" or "imported" */
  char *data_digest;  /* "sha256:..." of the training data */
  uint32_t *layers;
  size_t layer_count;
  unsigned known; /* CFX_INFO_* bits of the members below that were given */
  double learning_rate, momentum, tolerance, final_error, training_seconds;
  uint32_t seed, tolerated_failures, passes, unlearned, patterns;
  int stopped_at_bound;
  cfx_annotation *annotations;
  size_t annotation_count;
} cfx_network_info;

/* Frees the info's members and zeroes it; NULL is allowed. */
CFX_API void cfx_network_info_clear(cfx_network_info *info);
/* Clears each of `count` infos and frees the array (from cfx_list); NULL is allowed. */
CFX_API void cfx_network_infos_free(cfx_network_info *infos, size_t count);

/* ---- Blocking calls ------------------------------------------------------------------------------------ */
/* Each waits for the server's answer; learns wait as long as the training takes (the server bounds it), the
 * other calls at most the bus library's default of 25 s. Each runs on the client's thread (one at a time),
 * and may be called inside a job's callback. Messages for jobs that arrive meanwhile wait for the next
 * cfx_client_dispatch. */

/* The result of a learn that stored a network. Its strings are owned by it; cfx_learn_result_clear frees
 * them and zeroes it. */
typedef struct cfx_learn_result {
  char *result;         /* "OK", or "Stopped at the bound" (keep_unconverged) */
  int stopped_at_bound; /* nonzero for the latter */
  int32_t generation;   /* of the stored network: 0 */
  char *file;           /* the stored network's file */
  uint32_t passes;
  uint32_t unlearned; /* patterns left unlearned (at most tolerated_failures, unless stopped at the bound) */
  double error;       /* the mean squared error of the last pass */
  double seconds;     /* training time */
} cfx_learn_result;

CFX_API void cfx_learn_result_clear(cfx_learn_result *result); /* NULL is allowed */

/* Trains a new network on `pattern_count` patterns, given flat: `inputs` holds the patterns' input vectors
 * one after the other (`input_count` doubles, patterns times the input layer's size), `outputs` their target
 * vectors (`output_count` doubles). On success the network is the application's generation 0 and *result
 * (which must start zeroed or cleared) describes it. A training that reaches its bound is
 * org.cogniflux.Cogniflux1.Error.NotConverged, a cancelled one ...Error.Cancelled; nothing is stored then.
 * Patterns of more than CFX_INLINE_PATTERN_BYTES (inputs and outputs together) do not fit a bus message: they
 * are written into a sealed memfd that only its descriptor travels in (the server trains on it where it lies);
 * the result is the same. */
CFX_API int cfx_learn(cfx_client *client, const cfx_settings *settings, const double *inputs, size_t input_count,
                      const double *outputs, size_t output_count, cfx_learn_result *result, cfx_error *error);

/* Runs the network of `generation` (0 the newest, -1 to -4 older) on input vectors given flat. On success
 * *outputs is a new array of *output_count doubles (the output vectors in the order of the inputs), to be
 * freed with cfx_free. */
CFX_API int cfx_think(cfx_client *client, int32_t generation, const double *inputs, size_t input_count,
                      double **outputs, size_t *output_count, cfx_error *error);

/* How well a stored network fits a labelled set (Evaluate). Its array is owned by it; cfx_evaluation_clear
 * frees it and zeroes the struct. */
typedef struct cfx_evaluation {
  uint32_t rows;
  double mean_squared_error;
  int has_classes; /* nonzero when the targets are classes (one-hot, or 0 and 1 for one output): */
  double accuracy;
  double log_loss;
  uint32_t classes;    /* C */
  uint32_t *confusion; /* C x C counts, row-major: item t*C+g counts the rows of class t given class g */
} cfx_evaluation;

CFX_API void cfx_evaluation_clear(cfx_evaluation *evaluation); /* NULL is allowed */

/* Runs the network of `generation` on input vectors given flat, with one target vector (of its output layer
 * size) for each in `outputs`, and measures the fit into *evaluation (which must start zeroed or cleared).
 * Nothing stored changes. */
CFX_API int cfx_evaluate(cfx_client *client, int32_t generation, const double *inputs, size_t input_count,
                         const double *outputs, size_t output_count, cfx_evaluation *evaluation,
                         cfx_error *error);

/* The application's networks, generation 0 first: *infos a new array of *count infos (NULL when there are
 * none), to be freed with cfx_network_infos_free. */
CFX_API int cfx_list(cfx_client *client, cfx_network_info **infos, size_t *count, cfx_error *error);

/* One network's info into *info (which must start zeroed or cleared); free with cfx_network_info_clear. */
CFX_API int cfx_describe(cfx_client *client, int32_t generation, cfx_network_info *info, cfx_error *error);

/* The network of `generation` and its lineage as one text (docs/data-formats.md): *exported is a new
 * NUL-terminated string, to be freed with cfx_free. */
CFX_API int cfx_export(cfx_client *client, int32_t generation, char **exported, cfx_error *error);

/* Stores an exported network (or a network file alone) as the application's generation 0. `info` may be
 * NULL; otherwise it must start zeroed and gets the stored network's info (free with cfx_network_info_clear). */
CFX_API int cfx_import(cfx_client *client, const char *exported, cfx_network_info *info, cfx_error *error);

/* Removes the network of `generation`; the older ones move up one generation. */
CFX_API int cfx_remove(cfx_client *client, int32_t generation, cfx_error *error);

/* Cancels the application's learns, training and waiting (of any client acting for it). `cancelled` may be
 * NULL; otherwise it gets how many were cancelled. */
CFX_API int cfx_cancel(cfx_client *client, uint32_t *cancelled, cfx_error *error);

/* ---- The main loop ------------------------------------------------------------------------------------- */
/* An application with a poll loop of its own watches the client's descriptor: poll cfx_client_get_fd for
 * cfx_client_get_events, until the time cfx_client_get_timeout gives, and call cfx_client_dispatch whenever
 * the descriptor is ready or the time has come (and once after any blocking call, which may have read
 * messages that wait to be dispatched). Ask for the events and the timeout again before every poll. These
 * run on the client's thread, the one whose loop polls it. */

/* The connection's descriptor, or a negative errno. It stays the same for the client's life. */
CFX_API int cfx_client_get_fd(cfx_client *client);
/* The poll events (POLLIN, POLLOUT) to wait for now, or a negative errno. */
CFX_API int cfx_client_get_events(cfx_client *client);
/* When to dispatch at the latest, as an absolute CLOCK_MONOTONIC time in microseconds (0: at once), or
 * UINT64_MAX for no time limit. Returns 0 or a negative errno. */
CFX_API int cfx_client_get_timeout(cfx_client *client, uint64_t *usec);
/* Reads and handles every message waiting on the connection, running the jobs' callbacks; never blocks.
 * Returns 0, or a negative errno when the connection failed (then `error` says why, and every job not yet
 * finished gets its finished callback with that error). Not to be called inside a callback (it fails). */
CFX_API int cfx_client_dispatch(cfx_client *client, cfx_error *error);

/* ---- Asynchronous learns ------------------------------------------------------------------------------- */

typedef struct cfx_job cfx_job;

/* A job's properties as its last PropertiesChanged left them. */
typedef struct cfx_progress {
  const char *state; /* "queued", "running", "finished", "failed" or "cancelled" */
  uint32_t pass;     /* the last pass that ended, from 1; 0 before the first */
  uint32_t learned;  /* patterns learned in that pass */
  uint32_t patterns; /* the learn's pattern count */
  double error;      /* the mean squared error of that pass */
  double seconds;    /* training time so far */
} cfx_progress;

/* Called when the job's properties changed (the server sends at most one change every 50 ms). */
typedef void (*cfx_progress_callback)(cfx_job *job, const cfx_progress *progress, void *user_data);
/* Called once, when the job has ended: `result` when it stored a network (and `error` is NULL), otherwise
 * `error` (and `result` is NULL), e.g. ...Error.NotConverged or ...Error.Cancelled with the server's text.
 * The job may be freed inside the callback. */
typedef void (*cfx_finished_callback)(cfx_job *job, const cfx_learn_result *result, const cfx_error *error,
                                      void *user_data);

/* Queues a learn as cfx_learn does and returns once the server has taken it (one round trip: the server
 * answers at once); settings or vectors the server refuses fail here, and no job is made. On success *job is
 * a new job, owned by the caller (cfx_job_free); its callbacks (either may be NULL) run from
 * cfx_client_dispatch with `user_data`, on the client's thread. */
CFX_API int cfx_learn_async(cfx_client *client, const cfx_settings *settings, const double *inputs, size_t input_count,
                            const double *outputs, size_t output_count, cfx_progress_callback progress,
                            cfx_finished_callback finished, void *user_data, cfx_job **job, cfx_error *error);

/* Asks the server to cancel the job and waits for its answer (one round trip): a waiting job leaves the
 * queue, a training one stops at the end of its pattern, and its finished callback later gets
 * ...Error.Cancelled; a job that has ended is left as it is. Fails when the client is gone. The client's
 * thread; allowed inside a callback. */
CFX_API int cfx_job_cancel(cfx_job *job, cfx_error *error);

/* The job's object path on the bus (/org/cogniflux/Cogniflux1/learn/N); owned by the job. */
CFX_API const char *cfx_job_get_path(const cfx_job *job);
/* Nonzero once the finished callback has run (or would have, had one been given). */
CFX_API int cfx_job_is_finished(const cfx_job *job);

/* Frees the job; its callbacks are not called again. The learn itself goes on on the server (cancel it first
 * to stop it). NULL is allowed; the client's thread, also inside the job's own callbacks. */
CFX_API void cfx_job_free(cfx_job *job);

#ifdef __cplusplus
}
#endif

#endif /* COGNIFLUX_1_COGNIFLUX_H */
