/*
 * Carries the blocking requests of the C interface to the server over sd-bus and turns the answers
 * into structs, arrays and text that the caller owns. A request checks its arguments, then runs
 * inside Guarded: Call builds and sends the message, the reply is read, and what the caller gets
 * is copied out of it. Failures come back as a negative errno, with the cfx_error filled where the
 * failure is found. The requests share the client's connection, so cfx_client_new comes first and
 * cfx_client_free last. The error, argument and Call helpers also serve the queued learns, which
 * follow their jobs by signals.
 */
#include "client.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "bus_reply.h"
#include "settings.h"

namespace cfx_internal {

// The old strings are freed before the new ones are copied, so `name` must not point into *error,
// and *error must have been initialized or filled before. `code` passes through even when the
// caller wants no details, which lets callers write `return Set_Error(...)`.
int Set_Error(cfx_error* error, int code, const char* name, const std::string& message) {
  if (error == nullptr) return code;
  cfx_error_clear(error);
  error->name = Copy_Text(name);
  error->message = Copy_Text(message);
  return code;
}

int Set_Bus_Error(cfx_error* error, int code, const sd_bus_error* bus_error) {
  if (bus_error != nullptr && sd_bus_error_is_set(bus_error)) {
    return Set_Error(error, code, bus_error->name, bus_error->message != nullptr ? bus_error->message : "");
  }
  // Without a D-Bus error, sd-bus maps the errno to a name and text; `code` is negative, hence the
  // sign change for strerror. Set_Error copies both strings, so `named` can be freed right after
  // it.
  sd_bus_error named = SD_BUS_ERROR_NULL;
  sd_bus_error_set_errno(&named, code);
  Set_Error(error, code, named.name != nullptr ? named.name : kNoMemory,
            named.message != nullptr ? named.message : strerror(-code));
  sd_bus_error_free(&named);
  return code;
}

int Invalid_Argument(cfx_error* error, const std::string& message) {
  return Set_Error(error, -EINVAL, kInvalidArgs, message);
}

int Call(cfx_client* client, const char* member, const Appender& append, uint64_t timeout, sd_bus_message** reply,
         cfx_error* error) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(client->bus, &call, kBusName, kPath, kInterface, member);
  // The application goes in before `append` runs, so an appender adds only what follows it.
  if (r >= 0) r = sd_bus_message_append_basic(call, 's', client->application.c_str());
  // An empty Appender, as cfx_list and cfx_cancel pass with nullptr, tests false and adds nothing.
  if (r >= 0 && append) r = append(call);
  if (r < 0) {
    // `call` is still null when the message could not be created; unref accepts that.
    sd_bus_message_unref(call);
    return Set_Bus_Error(error, r, nullptr);
  }
  sd_bus_error bus_error = SD_BUS_ERROR_NULL;
  r = sd_bus_call(client->bus, call, timeout, &bus_error, reply);
  sd_bus_message_unref(call);
  // An error answered by the server is in bus_error and keeps its own name; a local failure such
  // as a lost connection falls back to the errno's name.
  if (r < 0) Set_Bus_Error(error, r, &bus_error);
  sd_bus_error_free(&bus_error);
  // sd-bus may return a positive number on success; callers are promised 0.
  return r < 0 ? r : 0;
}

// A null pointer is accepted for an empty vector, so callers need no dummy array.
bool Vector_Ok(const double* values, size_t count) { return values != nullptr || count == 0; }

// The size handed to sd-bus is in bytes: 3 values make 24. With count 0 the address is kNone's, so
// a null `values` is never passed on; Learn_Arguments relies on this for its two empty arrays.
int Append_Doubles(sd_bus_message* message, const double* values, size_t count) {
  static const double kNone = 0;
  return sd_bus_message_append_array(message, 'd', count > 0 ? values : &kNone, count * sizeof(double));
}

// Looks at the pointers only; neither the contents of the settings nor whether the counts fit them
// is checked here.
int Check_Learn_Arguments(const cfx_settings* settings, const double* inputs, size_t input_count,
                          const double* outputs, size_t output_count, cfx_error* error) {
  if (settings == nullptr) return Invalid_Argument(error, "no settings were given (settings is NULL)");
  if (!Vector_Ok(inputs, input_count)) return Invalid_Argument(error, "inputs is NULL with a count above 0");
  if (!Vector_Ok(outputs, output_count)) return Invalid_Argument(error, "outputs is NULL with a count above 0");
  return 0;
}

namespace {

// Writes all of `count` doubles to `fd`. 0 or a negative errno.
int Write_Doubles(int fd, const double* values, size_t count) {
  const char* bytes = reinterpret_cast<const char*>(values);
  size_t left = count * sizeof(double);
  // write may take less than it was offered: with 800 bytes left, a write of 500 moves `bytes` on
  // by 500 and leaves 300 for the next round.
  while (left > 0) {
    const ssize_t written = write(fd, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would repeat forever, so it ends as -EIO.
    if (written <= 0) return written < 0 ? -errno : -EIO;
    bytes += written;
    left -= size_t(written);
  }
  return 0;
}

// A sealed memfd holding the inputs, then the outputs, as the machine's doubles (little-endian on every
// platform the server runs on), or a negative errno.
int Patterns_Memfd(const double* inputs, size_t input_count, const double* outputs, size_t output_count) {
  // Sealing has to be allowed at creation, or F_ADD_SEALS below is refused. Close-on-exec keeps
  // the descriptor out of programs the application starts.
  const int fd = memfd_create("cogniflux-patterns", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -errno;
  int r = Write_Doubles(fd, inputs, input_count);
  // The outputs follow with no gap or count between: 4 inputs and 2 outputs make 48 bytes, the
  // outputs starting at byte 32. The file offset stays at the end of the data.
  if (r >= 0) r = Write_Doubles(fd, outputs, output_count);
  // The seals come after both writes, since F_SEAL_WRITE would refuse them. From here on the
  // contents and size are fixed, and F_SEAL_SEAL keeps the set of seals as it is.
  if (r >= 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) < 0) r = -errno;
  if (r < 0) {
    close(fd);
    return r;
  }
  return fd;
}

}  // namespace

Appender Learn_Arguments(const cfx_settings* settings, const double* inputs, size_t input_count,
                         const double* outputs, size_t output_count) {
  // Captures the pointers, not what they point to: the settings and both arrays must live until
  // Call has run the appender.
  return [=](sd_bus_message* call) {
    // Inputs and outputs count together: 3000 and 1000 values are 32000 bytes. A total equal to
    // the limit still goes inline.
    if ((input_count + output_count) * sizeof(double) > CFX_INLINE_PATTERN_BYTES) {
      const int data = Patterns_Memfd(inputs, input_count, outputs, output_count);
      if (data < 0) return data;
      int r = Append_Settings(call, *settings, data);  // the message keeps a duplicate of the descriptor
      // Closed whether or not the settings were appended, so no path leaks the descriptor.
      close(data);
      // The two arrays are sent empty, which keeps the same sequence of arguments whichever way
      // the patterns travel.
      if (r >= 0) r = Append_Doubles(call, nullptr, 0);
      if (r >= 0) r = Append_Doubles(call, nullptr, 0);
      return r;
    }
    int r = Append_Settings(call, *settings);
    if (r >= 0) r = Append_Doubles(call, inputs, input_count);
    if (r >= 0) r = Append_Doubles(call, outputs, output_count);
    return r;
  };
}

namespace {

// Runs `body`, turning a failed allocation into -ENOMEM with the bus's NoMemory error.
template <typename Body>
int Guarded(cfx_error* error, Body body) {
  // The bodies use strings, maps and vectors that may throw, and bad_alloc must not leave through
  // a C function. Other exceptions are not caught.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Set_Error(error, -ENOMEM, kNoMemory, "out of memory");
  }
}

// The reply's a{sv} as a dictionary.
int Read_Reply_Dictionary(sd_bus_message* reply, Dictionary* dictionary, cfx_error* error) {
  const int r = Read_Dictionary(reply, dictionary);
  // 0 means there was no dictionary to read; here one is required, so that becomes -EBADMSG.
  if (r <= 0) return Set_Bus_Error(error, r < 0 ? r : -EBADMSG, nullptr);
  return 0;
}

int Check_Client(const cfx_client* client, cfx_error* error) {
  return client == nullptr ? Invalid_Argument(error, "no client was given (client is NULL)") : 0;
}

// Calls a method that answers with one network's info and fills *info (when not null) from it.
int Call_For_Info(cfx_client* client, const char* member, const Appender& append, cfx_network_info* info,
                  cfx_error* error) {
  return Guarded(error, [&]() {
    sd_bus_message* reply = nullptr;
    int r = Call(client, member, append, 0, &reply, error);
    Dictionary dictionary;
    // When Call fails it has filled the error itself, so the reading is skipped and `reply` is
    // still null at the unref.
    if (r >= 0) r = Read_Reply_Dictionary(reply, &dictionary, error);
    sd_bus_message_unref(reply);
    // The dictionary has its own copies of the values, so it can be used after the reply is gone.
    // `info` may be null when cfx_import's caller wants no description.
    if (r >= 0 && info != nullptr && Fill_Network_Info(dictionary, info) < 0) {
      r = Set_Error(error, -ENOMEM, kNoMemory, "out of memory");
    }
    return r;
  });
}

Appender Generation_Argument(int32_t generation) {
  // Captures the number by value, so the appender does not depend on the parameter outliving this
  // function.
  return [generation](sd_bus_message* call) { return sd_bus_message_append_basic(call, 'i', &generation); };
}

}  // namespace

}  // namespace cfx_internal

using namespace cfx_internal;

extern "C" {

// Leaves both pointers null, so clearing twice does no harm and the same cfx_error can be used
// again.
void cfx_error_clear(cfx_error* error) {
  if (error == nullptr) return;
  free(error->name);
  free(error->message);
  error->name = nullptr;
  error->message = nullptr;
}

// Releases what this library allocated with malloc, such as the outputs of cfx_think or the text
// of cfx_export.
void cfx_free(void* memory) { free(memory); }

int cfx_client_new(const char* application, const char* address, cfx_client** client, cfx_error* error) {
  if (client == nullptr) return Invalid_Argument(error, "no place for the client was given (client is NULL)");
  *client = nullptr;
  if (application == nullptr || application[0] == '\0') {
    return Invalid_Argument(error, "the application's signature is missing or empty");
  }
  return Guarded(error, [&]() {
    auto made = std::make_unique<cfx_client>();
    made->application = application;
    int r = 0;
    if (address == nullptr) {
      r = sd_bus_open_user(&made->bus);
    } else {
      // An explicit address needs the steps sd_bus_open_user does by itself. The bus-client flag
      // makes sd_bus_start say Hello, so it must be set before the start.
      r = sd_bus_new(&made->bus);
      if (r >= 0) r = sd_bus_set_address(made->bus, address);
      if (r >= 0) r = sd_bus_set_bus_client(made->bus, 1);
      if (r >= 0) r = sd_bus_start(made->bus);
    }
    // The unique name arrives with the bus's answer to Hello: a bus that cannot be reached fails here.
    const char* unique = nullptr;
    if (r >= 0) r = sd_bus_get_unique_name(made->bus, &unique);
    if (r < 0) {
      // cfx_client has no destructor to close the connection, so it is closed here; `made` then
      // frees only the struct.
      sd_bus_flush_close_unref(made->bus);
      return Set_Error(error, r, "org.freedesktop.DBus.Error.NoServer",
                       std::string("cannot connect to ") + (address != nullptr ? address : "the session bus") +
                           ": " + strerror(-r));
    }
    *client = made.release();
    return 0;
  });
}

void cfx_client_free(cfx_client* client) {
  if (client == nullptr) return;
  // The matches belong to the connection and the jobs point at the client, so both are let go
  // before either disappears. The jobs stay the caller's to free. This must not run inside a
  // callback, as cfx_client_dispatch writes to the client once the callback returns.
  Detach_Jobs(client);
  sd_bus_flush_close_unref(client->bus);
  delete client;
}

const char* cfx_client_get_application(const cfx_client* client) {
  // The pointer is into the client, so it lasts only as long as the client does.
  return client != nullptr ? client->application.c_str() : nullptr;
}

int cfx_learn(cfx_client* client, const cfx_settings* settings, const double* inputs, size_t input_count,
              const double* outputs, size_t output_count, cfx_learn_result* result, cfx_error* error) {
  if (int r = Check_Client(client, error); r < 0) return r;
  if (result == nullptr) return Invalid_Argument(error, "no place for the result was given (result is NULL)");
  if (int r = Check_Learn_Arguments(settings, inputs, input_count, outputs, output_count, error); r < 0) return r;
  return Guarded(error, [&]() {
    sd_bus_message* reply = nullptr;
    // The training may take long; the server bounds it (and the bus answers for a server that goes away).
    int r = Call(client, "LearnAndWait", Learn_Arguments(settings, inputs, input_count, outputs, output_count),
                 UINT64_MAX, &reply, error);
    Dictionary dictionary;
    if (r >= 0) r = Read_Reply_Dictionary(reply, &dictionary, error);
    sd_bus_message_unref(reply);
    // *result is first written here, so a call that failed earlier leaves it as it was.
    if (r >= 0) r = Fill_Learn_Result(dictionary, result);
    // Fill_Learn_Result has no error to fill, so its -ENOMEM gets its name and text here.
    return r == -ENOMEM ? Set_Error(error, r, kNoMemory, "out of memory") : r;
  });
}

int cfx_think(cfx_client* client, int32_t generation, const double* inputs, size_t input_count, double** outputs,
              size_t* output_count, cfx_error* error) {
  if (int r = Check_Client(client, error); r < 0) return r;
  if (outputs == nullptr || output_count == nullptr) {
    return Invalid_Argument(error, "no place for the outputs was given (outputs or output_count is NULL)");
  }
  *outputs = nullptr;
  *output_count = 0;
  // Checked after the outputs are reset, so this failure too leaves a null pointer and a count of
  // 0.
  if (!Vector_Ok(inputs, input_count)) return Invalid_Argument(error, "inputs is NULL with a count above 0");
  return Guarded(error, [&]() {
    sd_bus_message* reply = nullptr;
    int r = Call(client, "Think",
                 [&](sd_bus_message* call) {
                   int appended = sd_bus_message_append_basic(call, 'i', &generation);
                   return appended < 0 ? appended : Append_Doubles(call, inputs, input_count);
                 },
                 0, &reply, error);
    const void* items = nullptr;
    size_t size = 0;
    // Fills the error only for a failed read; after a failed Call the first test stops the
    // expression and the server's error stays.
    if (r >= 0 && (r = sd_bus_message_read_array(reply, 'd', &items, &size)) < 0) Set_Bus_Error(error, r, nullptr);
    // `items` points into the reply, so the values are copied before the unref. At least one byte
    // is allocated, so an empty answer gives a non-null pointer with a count of 0, and null means
    // only that memory ran out.
    if (r >= 0) {
      *outputs = static_cast<double*>(malloc(size > 0 ? size : 1));
      if (*outputs == nullptr) {
        r = Set_Error(error, -ENOMEM, kNoMemory, "out of memory");
      } else {
        // `size` is in bytes: 24 gives a count of 3.
        if (size > 0) memcpy(*outputs, items, size);
        *output_count = size / sizeof(double);
        r = 0;
      }
    }
    sd_bus_message_unref(reply);
    return r;
  });
}

int cfx_evaluate(cfx_client* client, int32_t generation, const double* inputs, size_t input_count,
                 const double* outputs, size_t output_count, cfx_evaluation* evaluation, cfx_error* error) {
  if (int r = Check_Client(client, error); r < 0) return r;
  if (evaluation == nullptr) {
    return Invalid_Argument(error, "no place for the evaluation was given (evaluation is NULL)");
  }
  if (!Vector_Ok(inputs, input_count)) return Invalid_Argument(error, "inputs is NULL with a count above 0");
  if (!Vector_Ok(outputs, output_count)) return Invalid_Argument(error, "outputs is NULL with a count above 0");
  *evaluation = cfx_evaluation{};
  return Guarded(error, [&]() {
    sd_bus_message* reply = nullptr;
    int r = Call(client, "Evaluate",
                 [&](sd_bus_message* call) {
                   int appended = sd_bus_message_append_basic(call, 'i', &generation);
                   if (appended >= 0) appended = Append_Doubles(call, inputs, input_count);
                   // The server reads by position: the generation, then the inputs, then the
                   // outputs.
                   return appended < 0 ? appended : Append_Doubles(call, outputs, output_count);
                 },
                 0, &reply, error);
    Dictionary dictionary;
    if (r >= 0) r = Read_Reply_Dictionary(reply, &dictionary, error);
    sd_bus_message_unref(reply);
    // *evaluation was zeroed before the call, so a failed request leaves no old figures in it.
    if (r >= 0 && Fill_Evaluation(dictionary, evaluation) < 0) {
      r = Set_Error(error, -ENOMEM, kNoMemory, "out of memory");
    }
    return r;
  });
}

int cfx_list(cfx_client* client, cfx_network_info** infos, size_t* count, cfx_error* error) {
  if (int r = Check_Client(client, error); r < 0) return r;
  if (infos == nullptr || count == nullptr) {
    return Invalid_Argument(error, "no place for the list was given (infos or count is NULL)");
  }
  *infos = nullptr;
  *count = 0;
  return Guarded(error, [&]() {
    sd_bus_message* reply = nullptr;
    int r = Call(client, "ListNetworks", nullptr, 0, &reply, error);
    std::vector<Dictionary> networks;
    if (r >= 0 && (r = sd_bus_message_enter_container(reply, 'a', "a{sv}")) > 0) {
      for (;;) {
        Dictionary dictionary;
        // Returns 1 for each network, 0 at the end of the array and a negative errno on failure;
        // the loop keeps the last for the checks below.
        r = Read_Dictionary(reply, &dictionary);
        if (r <= 0) break;
        networks.push_back(std::move(dictionary));
      }
      // The array is left only after a clean end, so a read error is not overwritten.
      if (r == 0) r = sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    if (r < 0) return error != nullptr && error->name != nullptr ? r : Set_Bus_Error(error, r, nullptr);
    // No networks is a success: the caller gets null and 0.
    if (networks.empty()) return 0;
    cfx_network_info* made = static_cast<cfx_network_info*>(calloc(networks.size(), sizeof(cfx_network_info)));
    if (made == nullptr) return Set_Error(error, -ENOMEM, kNoMemory, "out of memory");
    for (size_t i = 0; i < networks.size(); ++i) {
      if (Fill_Network_Info(networks[i], &made[i]) < 0) {
        // Entries 0 to i - 1 are filled and entry i was cleared by the failed fill, so i is the
        // count to release. *infos is set only once the whole list is made.
        cfx_network_infos_free(made, i);
        return Set_Error(error, -ENOMEM, kNoMemory, "out of memory");
      }
    }
    *infos = made;
    *count = networks.size();
    return 0;
  });
}

int cfx_describe(cfx_client* client, int32_t generation, cfx_network_info* info, cfx_error* error) {
  if (int r = Check_Client(client, error); r < 0) return r;
  if (info == nullptr) return Invalid_Argument(error, "no place for the info was given (info is NULL)");
  return Call_For_Info(client, "DescribeNetwork", Generation_Argument(generation), info, error);
}

int cfx_export(cfx_client* client, int32_t generation, char** exported, cfx_error* error) {
  if (int r = Check_Client(client, error); r < 0) return r;
  if (exported == nullptr) return Invalid_Argument(error, "no place for the text was given (exported is NULL)");
  *exported = nullptr;
  return Guarded(error, [&]() {
    sd_bus_message* reply = nullptr;
    int r = Call(client, "ExportNetwork", Generation_Argument(generation), 0, &reply, error);
    const char* text = nullptr;
    // `text` belongs to the reply, so it is copied before the unref. A reply with nothing to read
    // gives 0 and becomes -EBADMSG.
    if (r >= 0 && (r = sd_bus_message_read_basic(reply, 's', &text)) <= 0) {
      r = Set_Bus_Error(error, r < 0 ? r : -EBADMSG, nullptr);
    }
    if (r >= 0) {
      *exported = Copy_Text(text);
      r = *exported != nullptr ? 0 : Set_Error(error, -ENOMEM, kNoMemory, "out of memory");
    }
    sd_bus_message_unref(reply);
    return r;
  });
}

int cfx_import(cfx_client* client, const char* exported, cfx_network_info* info, cfx_error* error) {
  if (int r = Check_Client(client, error); r < 0) return r;
  if (exported == nullptr) return Invalid_Argument(error, "no network to import was given (exported is NULL)");
  // `exported` is captured as a pointer, which is enough because Call_For_Info runs the appender
  // before it returns.
  return Call_For_Info(client, "ImportNetwork",
                       [exported](sd_bus_message* call) { return sd_bus_message_append_basic(call, 's', exported); },
                       info, error);
}

int cfx_remove(cfx_client* client, int32_t generation, cfx_error* error) {
  if (int r = Check_Client(client, error); r < 0) return r;
  return Guarded(error, [&]() {
    sd_bus_message* reply = nullptr;
    // The answer carries nothing that is read here; the reply is asked for only to learn whether
    // the removal succeeded.
    const int r = Call(client, "RemoveNetwork", Generation_Argument(generation), 0, &reply, error);
    sd_bus_message_unref(reply);
    return r;
  });
}

int cfx_cancel(cfx_client* client, uint32_t* cancelled, cfx_error* error) {
  if (int r = Check_Client(client, error); r < 0) return r;
  return Guarded(error, [&]() {
    sd_bus_message* reply = nullptr;
    int r = Call(client, "CancelLearns", nullptr, 0, &reply, error);
    uint32_t count = 0;
    if (r >= 0 && (r = sd_bus_message_read_basic(reply, 'u', &count)) <= 0) {
      r = Set_Bus_Error(error, r < 0 ? r : -EBADMSG, nullptr);
    }
    sd_bus_message_unref(reply);
    // `cancelled` is optional and is written only on success.
    if (r >= 0 && cancelled != nullptr) *cancelled = count;
    // The read leaves 1 in `r` on success; callers get 0.
    return r < 0 ? r : 0;
  });
}

}  // extern "C"
