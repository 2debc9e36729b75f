// cfx_job: a learn queued with cfx_learn_async, followed through its object's PropertiesChanged (progress)
// and Finished (the end) while the application's loop dispatches the client. The client's three matches are
// added once, before its first Learn call, so that no signal of a new job can come before them; the signals
// read during the Learn call wait in the connection until the next dispatch, when the job is listed.
//
// Thread rules: those of its client. Ownership: the caller owns each job; the client lists it by path until
// it is freed, and a job freed inside its own callback is deleted once the callback returns.
#include <errno.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bus_reply.h"
#include "client.h"
#include "settings.h"

struct cfx_job {
  cfx_client* client = nullptr;  // null once the client is freed
  std::string path;
  std::string server;  // the unique name of the connection that answered Learn: its signals only are taken
  cfx_progress_callback progress = nullptr;
  cfx_finished_callback finished = nullptr;
  void* user_data = nullptr;
  std::string state = "queued";
  cfx_progress values{};
  bool ended = false;
  bool in_callback = false;
  bool freed = false;  // freed inside a callback: deleted when it returns
};

namespace cfx_internal {

namespace {

// Deletes the job unless one of its callbacks is running.
void Destroy(cfx_job* job) {
  if (job->in_callback) {
    job->freed = true;
    return;
  }
  if (job->client != nullptr) {
    // A server started again numbers its jobs from 1 again: the path may be a newer job's by now.
    const auto listed = job->client->jobs.find(job->path);
    if (listed != job->client->jobs.end() && listed->second == job) job->client->jobs.erase(listed);
  }
  delete job;
}

// Ends the job once, with the result or the error, running its finished callback.
void End(cfx_job* job, const cfx_learn_result* result, const cfx_error* error) {
  if (job->ended) return;
  job->ended = true;
  if (job->finished != nullptr) {
    job->in_callback = true;
    job->finished(job, result, error, job->user_data);
    job->in_callback = false;
  }
  if (job->freed) Destroy(job);
}

// Ends every job of the client not ended yet (of the server `server` only, when it is not null) with the same
// error: the server or the connection went.
void End_All(cfx_client* client, const std::string* server, const char* name, const std::string& message) {
  std::vector<std::string> paths;
  for (const auto& [path, job] : client->jobs) {
    if (!job->ended && (server == nullptr || job->server == *server)) paths.push_back(path);
  }
  cfx_error error = CFX_ERROR_INIT;
  Set_Error(&error, 0, name, message);
  for (const std::string& path : paths) {
    const auto found = client->jobs.find(path);  // an earlier callback may have freed it
    if (found != client->jobs.end()) End(found->second, nullptr, &error);
  }
  cfx_error_clear(&error);
}

// The listed job the signal is about, when it comes from the server that made it.
cfx_job* Job_Of(cfx_client* client, sd_bus_message* signal) {
  const char* path = sd_bus_message_get_path(signal);
  const char* sender = sd_bus_message_get_sender(signal);
  if (path == nullptr || sender == nullptr) return nullptr;
  const auto found = client->jobs.find(path);
  if (found == client->jobs.end() || found->second->ended || found->second->server != sender) return nullptr;
  return found->second;
}

int On_Properties_Changed(sd_bus_message* signal, void* data, sd_bus_error*) {
  try {
    cfx_job* job = Job_Of(static_cast<cfx_client*>(data), signal);
    const char* interface = nullptr;
    if (job == nullptr || sd_bus_message_read_basic(signal, 's', &interface) <= 0) return 0;
    if (strcmp(interface, kLearnInterface) != 0) return 0;
    Dictionary changed;
    if (Read_Dictionary(signal, &changed) <= 0) return 0;
    if (const BusValue* value = Find(changed, "State", 's')) job->state = value->text;
    if (const BusValue* value = Find(changed, "Pass", 'u')) job->values.pass = value->unsigned_number;
    if (const BusValue* value = Find(changed, "Learned", 'u')) job->values.learned = value->unsigned_number;
    if (const BusValue* value = Find(changed, "Patterns", 'u')) job->values.patterns = value->unsigned_number;
    if (const BusValue* value = Find(changed, "Error", 'd')) job->values.error = value->real;
    if (const BusValue* value = Find(changed, "Seconds", 'd')) job->values.seconds = value->real;
    job->values.state = job->state.c_str();
    if (job->progress != nullptr) {
      job->in_callback = true;
      job->progress(job, &job->values, job->user_data);
      job->in_callback = false;
      if (job->freed) Destroy(job);
    }
  } catch (const std::bad_alloc&) {
    // A progress report that does not fit in memory is skipped; the next one brings the figures again.
  }
  return 0;
}

int On_Finished(sd_bus_message* signal, void* data, sd_bus_error*) {
  cfx_job* job = Job_Of(static_cast<cfx_client*>(data), signal);
  if (job == nullptr) return 0;
  cfx_error error = CFX_ERROR_INIT;
  cfx_learn_result result{};
  try {
    Dictionary dictionary;
    if (Read_Dictionary(signal, &dictionary) <= 0) {
      Set_Error(&error, 0, "org.freedesktop.DBus.Error.InvalidSignature", "the job's Finished signal did not read");
    } else {
      const BusValue* state = Find(dictionary, "state", 's');
      job->state = state != nullptr ? state->text : "failed";
      if (job->state == "finished") {
        if (Fill_Learn_Result(dictionary, &result) < 0) Set_Error(&error, 0, kNoMemory, "out of memory");
      } else {
        const BusValue* name = Find(dictionary, "error_name", 's');
        const BusValue* message = Find(dictionary, "message", 's');
        Set_Error(&error, 0, name != nullptr ? name->text.c_str() : "org.freedesktop.DBus.Error.Failed",
                  message != nullptr ? message->text : "the learn ended " + job->state);
      }
    }
  } catch (const std::bad_alloc&) {
    Set_Error(&error, 0, kNoMemory, "out of memory");
  }
  job->values.state = job->state.c_str();
  if (error.name != nullptr) {
    End(job, nullptr, &error);
  } else {
    End(job, &result, nullptr);
  }
  cfx_learn_result_clear(&result);
  cfx_error_clear(&error);
  return 0;
}

int On_Owner_Changed(sd_bus_message* signal, void* data, sd_bus_error*) {
  cfx_client* client = static_cast<cfx_client*>(data);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) <= 0 || old_owner[0] == '\0') return 0;
  try {
    const std::string server = old_owner;
    End_All(client, &server, "org.freedesktop.DBus.Error.NoReply", "the server left the bus before the learn ended");
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

// Adds the client's matches for its jobs' signals, once.
int Add_Matches(cfx_client* client, cfx_error* error) {
  if (client->owner_match != nullptr) return 0;
  const std::string server_rules = std::string("type='signal',path_namespace='") + kPath + "'";
  int r = sd_bus_add_match(client->bus, &client->changed_match,
                           (server_rules + ",interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'"
                                           ",arg0='" + kLearnInterface + "'")
                               .c_str(),
                           On_Properties_Changed, client);
  if (r >= 0) {
    r = sd_bus_add_match(client->bus, &client->finished_match,
                         (server_rules + ",interface='" + kLearnInterface + "',member='Finished'").c_str(),
                         On_Finished, client);
  }
  if (r >= 0) {
    r = sd_bus_add_match(client->bus, &client->owner_match,
                         (std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                      "member='NameOwnerChanged',arg0='") + kBusName + "'")
                             .c_str(),
                         On_Owner_Changed, client);
  }
  if (r < 0) {
    client->changed_match = sd_bus_slot_unref(client->changed_match);
    client->finished_match = sd_bus_slot_unref(client->finished_match);
    client->owner_match = sd_bus_slot_unref(client->owner_match);
    return Set_Bus_Error(error, r, nullptr);
  }
  return 0;
}

}  // namespace

void Detach_Jobs(cfx_client* client) {
  for (const auto& [path, job] : client->jobs) job->client = nullptr;
  client->jobs.clear();
  client->changed_match = sd_bus_slot_unref(client->changed_match);
  client->finished_match = sd_bus_slot_unref(client->finished_match);
  client->owner_match = sd_bus_slot_unref(client->owner_match);
}

}  // namespace cfx_internal

using namespace cfx_internal;

extern "C" {

int cfx_client_get_fd(cfx_client* client) { return client != nullptr ? sd_bus_get_fd(client->bus) : -EINVAL; }

int cfx_client_get_events(cfx_client* client) {
  return client != nullptr ? sd_bus_get_events(client->bus) : -EINVAL;
}

int cfx_client_get_timeout(cfx_client* client, uint64_t* usec) {
  if (client == nullptr || usec == nullptr) return -EINVAL;
  const int r = sd_bus_get_timeout(client->bus, usec);
  return r < 0 ? r : 0;
}

int cfx_client_dispatch(cfx_client* client, cfx_error* error) {
  if (client == nullptr) return Invalid_Argument(error, "no client was given (client is NULL)");
  if (client->dispatching) {
    return Set_Error(error, -EBUSY, "org.freedesktop.DBus.Error.Failed",
                     "cfx_client_dispatch was called inside a callback of the same client");
  }
  for (;;) {
    client->dispatching = true;
    const int r = sd_bus_process(client->bus, nullptr);
    client->dispatching = false;
    if (r == 0) return 0;
    if (r < 0) {
      Set_Bus_Error(error, r, nullptr);
      try {
        End_All(client, nullptr, "org.freedesktop.DBus.Error.Disconnected",
                std::string("the connection to the bus failed: ") + strerror(-r));
      } catch (const std::bad_alloc&) {
      }
      return r;
    }
  }
}

int cfx_learn_async(cfx_client* client, const cfx_settings* settings, const double* inputs, size_t input_count,
                    const double* outputs, size_t output_count, cfx_progress_callback progress,
                    cfx_finished_callback finished, void* user_data, cfx_job** job, cfx_error* error) {
  if (client == nullptr) return Invalid_Argument(error, "no client was given (client is NULL)");
  if (job == nullptr) return Invalid_Argument(error, "no place for the job was given (job is NULL)");
  *job = nullptr;
  if (int r = Check_Learn_Arguments(settings, inputs, input_count, outputs, output_count, error); r < 0) return r;
  try {
    int r = Add_Matches(client, error);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = Call(client, "Learn", Learn_Arguments(settings, inputs, input_count, outputs, output_count), 0, &reply,
             error);
    if (r < 0) return r;
    const char* path = nullptr;
    const char* sender = sd_bus_message_get_sender(reply);
    r = sd_bus_message_read_basic(reply, 'o', &path);
    if (r <= 0 || sender == nullptr) {
      sd_bus_message_unref(reply);
      return Set_Bus_Error(error, r < 0 ? r : -EBADMSG, nullptr);
    }
    auto made = std::make_unique<cfx_job>();
    made->client = client;
    made->path = path;
    made->server = sender;
    sd_bus_message_unref(reply);
    made->progress = progress;
    made->finished = finished;
    made->user_data = user_data;
    made->values.state = made->state.c_str();
    if (settings->layers && !settings->layers->empty() && (*settings->layers)[0] > 0) {
      made->values.patterns = uint32_t(input_count / (*settings->layers)[0]);
    }
    client->jobs[made->path] = made.get();
    *job = made.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return Set_Error(error, -ENOMEM, kNoMemory, "out of memory");
  }
}

int cfx_job_cancel(cfx_job* job, cfx_error* error) {
  if (job == nullptr) return Invalid_Argument(error, "no job was given (job is NULL)");
  if (job->client == nullptr) {
    return Set_Error(error, -ENOTCONN, "org.freedesktop.DBus.Error.Disconnected",
                     "the job's client has been freed");
  }
  sd_bus_error bus_error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(job->client->bus, kBusName, job->path.c_str(), kLearnInterface, "Cancel", &bus_error,
                             &reply, "");
  if (r < 0) Set_Bus_Error(error, r, &bus_error);
  sd_bus_error_free(&bus_error);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 0;
}

const char* cfx_job_get_path(const cfx_job* job) { return job != nullptr ? job->path.c_str() : nullptr; }

int cfx_job_is_finished(const cfx_job* job) { return job != nullptr && job->ended ? 1 : 0; }

void cfx_job_free(cfx_job* job) {
  if (job != nullptr) Destroy(job);
}

}  // extern "C"
