/*
 * Turns interface descriptions into sd-bus vtables and routes what arrives for them: method calls
 * to hooks, property reads to stored values. AddInterface builds one record per interface, Publish
 * registers the records on the connection, and from then on sd-bus enters through the static
 * callbacks On_Method, On_Get and On_Caller. Setters and signals may start on other threads, so
 * they leave their work as tasks in the loop's outbox, and those tasks hold the Core weakly.
 * Property values and the set of pending changes share one mutex, which is never held while
 * calling into sd-bus, because sd-bus calls On_Get back and that takes it again.
 */
#include "platform/bus_object.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <sstream>
#include <utility>

#include "platform/bus_call.h"
#include "platform/bus_caller.h"
#include "platform/bus_connection.h"
#include "platform/bus_loop.h"
#include "platform/bus_value_codec.h"
#include "platform/mutex.h"

using platform_internal::BusLoop;

namespace {

constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";

sd_bus_vtable Blank() {
  sd_bus_vtable entry;
  std::memset(&entry, 0, sizeof entry);  // sd-bus reads the unused parts of the union too
  return entry;
}

// "a b c" as sd-bus's argument names: each name followed by a NUL.
std::string Names(const char* names) {
  // A null list counts as empty. "path flags" becomes "path\0flags\0", and the NUL that c_str()
  // adds after it ends the whole list.
  std::istringstream words(names != nullptr ? names : "");
  std::string joined;
  for (std::string word; words >> word;) {
    joined += word;
    joined.push_back('\0');
  }
  return joined;
}

}  // namespace

// The part of the object that callbacks and posted tasks reach. BBusObject holds the lasting
// shared reference; tasks and open caller questions keep weak ones and must lock them, so each
// finds out for itself whether the object has gone.
struct BBusObject::Core {
  // One served interface, handed to sd-bus as the userdata of its vtable. sd-bus keeps pointers to
  // this record and to the vtable's array instead of copying them, so neither may move or die
  // before slot is released.
  struct Interface {
    Core* core = nullptr;
    const bus_interface_info* info = nullptr;
    void* state = nullptr;
    std::vector<std::string> names;     // the argument names of each method and signal, in vtable order
    std::vector<sd_bus_vtable> vtable;  // points into info and names
    std::vector<BBusValue> values;      // one per property, guarded by Core::mutex
    sd_bus_slot* slot = nullptr;
  };

  BusLoop* loop = nullptr;  // the application's, valid while it lives
  std::string path;
  std::vector<std::unique_ptr<Interface>> interfaces;  // stable addresses: each is its vtable's userdata
  bool wants_manager = false;
  sd_bus_slot* manager = nullptr;
  // Written on the connection's thread but read from any thread by the setters and by EmitSignal,
  // hence atomic.
  std::atomic<bool> published{false};
  // Lets On_Method, which gets only raw pointers from sd-bus, hand out a weak reference. A shared
  // one here would keep the Core alive for ever.
  std::weak_ptr<Core> self;

  // Also guards each interface's property values (a member of another record, which clang cannot name).
  mutable BMutex mutex;
  // Being a set, it holds a property once however often it changes between two announcements.
  std::set<std::pair<size_t, size_t>> changed GUARDED_BY(mutex);  // (interface, property) to announce
  // True from the moment a change asks for an announcement task until that task takes the set, so
  // that one task serves all changes made in between.
  bool announcement_posted GUARDED_BY(mutex) = false;

  // The described interface and its index, or null.
  Interface* Find(const char* interface, size_t* index = nullptr) const {
    // A null name ends the search at once and yields null; *index is written only on a match.
    for (size_t i = 0; interface != nullptr && i < interfaces.size(); ++i) {
      if (std::strcmp(interfaces[i]->info->name, interface) == 0) {
        if (index != nullptr) *index = i;
        return interfaces[i].get();
      }
    }
    return nullptr;
  }
  void Unregister();
  void Announce_Changes(BusLoop& loop);

  static int On_Method(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int On_Caller(sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int On_Get(sd_bus* bus, const char* path, const char* interface, const char* property,
                    sd_bus_message* reply, void* userdata, sd_bus_error* error);
};

namespace {

const bus_method_info* Find_Method(const bus_interface_info& info, const char* member, size_t* index) {
  for (size_t i = 0; member != nullptr && i < info.methods.size(); ++i) {
    if (std::strcmp(info.methods[i].name, member) == 0) {
      *index = i;
      return &info.methods[i];
    }
  }
  return nullptr;
}

// Hooks are called from inside sd-bus's C code, which an exception must not unwind. The first one
// is parked in the loop, and later ones are dropped while it is still there. The call is taken by
// value, so this function's reference ends on return even when the hook threw.
void Run_Hook(BusLoop& loop, const bus_method_info& method, void* state, std::shared_ptr<BBusCall> call) {
  try {
    method.hook(call.get(), state);
  } catch (...) {
    if (!loop.hook_exception) loop.hook_exception = std::current_exception();
  }
  // Dropping the kit's handle answers a call that the hook neither answered nor took (platform/bus_call.h).
}

// A call waiting for the bus daemon to say who sent it.
struct CallerQuestion {
  BusLoop* loop = nullptr;  // the loop that runs the answer's callback, so alive then
  std::weak_ptr<BBusObject::Core> core;
  size_t interface = 0;
  size_t method = 0;
  uint64 call = 0;
  std::vector<BBusValue> arguments;
  std::string sender;  // the caller's unique name, under which its answer is kept
};

// Runs when sd-bus frees the question's slot, whether or not On_Caller ran first. It is the
// counterpart of the increment in On_Method and the one place that deletes a question whose
// request was sent.
void Forget_Question(void* userdata) {
  CallerQuestion* question = static_cast<CallerQuestion*>(userdata);
  --question->loop->caller_questions;
  delete question;
}

// The credentials in the daemon's answer, and the sandbox the caller runs in.
status_t Read_Caller(sd_bus_message* reply, bus_caller_info* info, std::string* why) {
  // A question that fails or times out also arrives as a reply, in the form of a method error.
  // NameHasNoOwner means that the caller has already left the bus, and gets a status of its own.
  if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    *why = std::string("the bus daemon does not know the caller: ") + (error->message ? error->message : error->name);
    return sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) > 0 ? B_NAME_NOT_FOUND : B_BUS_ERROR;
  }
  BBusValue credentials;
  uint32 uid = 0;
  uint32 pid = 0;
  if (platform_internal::read_bus_value(reply, &credentials) != B_OK ||
      credentials.FindUInt32("UnixUserID", &uid) != B_OK || credentials.FindUInt32("ProcessID", &pid) != B_OK) {
    *why = "the bus daemon gave no user and process of the caller";
    return B_BAD_REPLY;
  }
  // Set before the sandbox lookup, so uid and pid are filled in even when that lookup determines a
  // failing status.
  info->uid = static_cast<uid_t>(uid);
  info->pid = static_cast<pid_t>(pid);
  return read_sandbox_app_id(info->pid, &info->sandbox_app_id, why);
}

}  // namespace

// Negative results make sd-bus send the error itself; 1 says that the message is dealt with and
// that the answer comes through the BBusCall, perhaps much later. Hooks need not run in the order
// the calls came: one that waits for its caller's credentials can be overtaken by a later call
// that does not.
int BBusObject::Core::On_Method(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  Interface* in = static_cast<Interface*>(userdata);
  Core* core = in->core;
  BusLoop& loop = *core->loop;
  size_t index = 0;
  const bus_method_info* method = Find_Method(*in->info, sd_bus_message_get_member(m), &index);
  if (method == nullptr) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_METHOD, "%s has no method %s", in->info->name,
                             sd_bus_message_get_member(m));
  }
  if (method->hook == nullptr) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_NOT_SUPPORTED, "%s.%s is not served yet", in->info->name,
                             method->name);
  }
  std::vector<BBusValue> arguments;
  try {
    if (platform_internal::read_bus_values(m, &arguments) != B_OK) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "the arguments of %s cannot be read", method->name);
    }
  } catch (const std::bad_alloc&) {  // what they take grows with the call; no exception may cross sd-bus
    // clear() would keep the vector's storage. Swapping with an empty one gives it back before the
    // error text is formatted.
    std::vector<BBusValue>().swap(arguments);
    return sd_bus_error_setf(error, SD_BUS_ERROR_NO_MEMORY, "the arguments of %s do not fit in the memory left",
                             method->name);
  }
  // Kept only after the exits above, where sd-bus answers from the returned error. From here on
  // each path must end in a BBusCall for this id, or the caller would wait and the entry would
  // stay in loop.calls.
  const uint64 id = platform_internal::keep_bus_call(loop, m);
  if ((method->flags & B_BUS_METHOD_CALLER_INFO) == 0) {
    Run_Hook(loop, *method, in->state,
             platform_internal::make_bus_call(loop, id, std::move(arguments), method->out_signature));
    return 1;
  }
  // A caller asked about before is known; else ask the daemon, and go on with other calls until it answers.
  const char* sender = sd_bus_message_get_sender(m);
  // Only a finished answer fills the map. Two calls from a new sender that arrive close together
  // therefore both ask the daemon, and the second answer's emplace changes nothing.
  if (sender != nullptr) {
    if (const auto known = loop.known_callers.find(sender); known != loop.known_callers.end()) {
      auto call = platform_internal::make_bus_call(loop, id, std::move(arguments), method->out_signature);
      platform_internal::set_bus_caller(call.get(), B_OK, known->second, "");
      Run_Hook(loop, *method, in->state, std::move(call));
      return 1;
    }
  }
  // The question must outlast this callback without holding the Interface pointer, so the record's
  // index is looked up. It is found, since the record belongs to this Core.
  size_t interface_index = 0;
  core->Find(in->info->name, &interface_index);
  auto* question = new CallerQuestion{&loop, core->self, interface_index, index, id, std::move(arguments),
                                      sender != nullptr ? sender : ""};
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_method_async(loop.bus, &slot, kDaemon, kDaemonPath, kDaemon, "GetConnectionCredentials",
                                   On_Caller, question, "s", sd_bus_message_get_sender(m));
  // No slot exists yet, so no destroy callback will free the question and it is deleted by hand.
  // The arguments went with it, which is why the handle is made with none: it serves just to send
  // the error.
  if (r < 0) {
    delete question;
    auto call = platform_internal::make_bus_call(loop, id, {}, method->out_signature);
    call->ReplyError(SD_BUS_ERROR_FAILED, "the caller of " + std::string(method->name) + " cannot be asked for");
    return 1;
  }
  // Only now does the slot own the question. The answer cannot have come yet, because sd-bus runs
  // the callback from a later round of processing, so the count rises before Forget_Question
  // lowers it.
  ++loop.caller_questions;
  sd_bus_slot_set_destroy_callback(slot, Forget_Question);
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);  // the bus keeps a floating slot until its answer has come
  return 1;
}

int BBusObject::Core::On_Caller(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
  CallerQuestion* question = static_cast<CallerQuestion*>(userdata);
  // The strong reference lasts to the end of the function, so the interface record survives a hook
  // that destroys its own object.
  std::shared_ptr<Core> core = question->core.lock();
  BusLoop* loop = question->loop;
  // The object may have been withdrawn while the daemon was being asked. The kept call still needs
  // an answer, and an error has no results to spell, hence the empty signature.
  if (!core || !core->published.load()) {
    auto call = platform_internal::make_bus_call(*loop, question->call, {}, "");
    call->ReplyError(SD_BUS_ERROR_UNKNOWN_OBJECT, "the object is gone");
    return 0;
  }
  Interface* in = core->interfaces[question->interface].get();
  const bus_method_info& method = in->info->methods[question->method];
  auto call =
      platform_internal::make_bus_call(*loop, question->call, std::move(question->arguments), method.out_signature);
  bus_caller_info info;
  std::string why;
  status_t status = Read_Caller(reply, &info, &why);
  if (status == B_OK && !question->sender.empty()) {
    // With 4096 entries the map is emptied and this caller becomes its single entry; those
    // forgotten are asked about again at their next call. Failures are not stored, so they too are
    // asked again.
    if (loop->known_callers.size() >= BusLoop::kMaxKnownCallers) loop->known_callers.clear();
    loop->known_callers.emplace(question->sender, info);
  }
  // A failed lookup does not refuse the call: the hook runs and the status travels with it, so a
  // hook must look at the status before relying on the caller. The info is moved here, after the
  // map has taken its copy.
  platform_internal::set_bus_caller(call.get(), status, std::move(info), std::move(why));
  Run_Hook(*loop, method, in->state, std::move(call));
  return 0;
}

int BBusObject::Core::On_Get(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/, const char* property,
                             sd_bus_message* reply, void* userdata, sd_bus_error* error) {
  Interface* in = static_cast<Interface*>(userdata);
  BBusValue value;
  {
    // The value is copied under the lock and written to the reply after it, so other threads'
    // setters do not wait while the reply is built.
    BMutexLocker lock(in->core->mutex);
    for (size_t i = 0; i < in->info->properties.size(); ++i) {
      if (std::strcmp(in->info->properties[i].name, property) == 0) value = in->values[i];
    }
  }
  if (platform_internal::append_bus_value(reply, value) != B_OK) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_FAILED, "%s cannot be read", property);
  }
  return 1;
}

// Used by the destructor and by a Publish that failed halfway. Releasing a null slot does nothing,
// so it copes with partly registered objects and with a second call.
void BBusObject::Core::Unregister() {
  // Must come before the slots are released: sd-bus lists the removed interfaces from the vtables
  // still registered at the path. After a failed Publish the flag was never set, so nothing is
  // sent.
  if (published.exchange(false) && !wants_manager) sd_bus_emit_object_removed(loop->bus, path.c_str());
  for (auto& in : interfaces) in->slot = sd_bus_slot_unref(in->slot);
  manager = sd_bus_slot_unref(manager);
}

void BBusObject::Core::Announce_Changes(BusLoop& bus_loop) {
  std::set<std::pair<size_t, size_t>> announce;
  {
    BMutexLocker lock(mutex);
    // The set and the flag are taken in one locked step. Were the flag cleared later, a change
    // made in between would see a task still pending, post none, and stay unannounced.
    announce.swap(changed);
    announcement_posted = false;
  }
  if (!published.load()) return;
  // A PropertiesChanged signal names one interface, so the pairs are sorted out by interface:
  // {(0,1), (0,2), (1,0)} gives one signal with two names and one with a single name. sd-bus
  // fetches the values through On_Get while it builds the signal, so a property set to 1 and then
  // to 2 is announced once, as 2.
  for (size_t i = 0; i < interfaces.size(); ++i) {
    std::vector<char*> names;
    for (const auto& [interface, property] : announce) {
      if (interface == i) names.push_back(const_cast<char*>(interfaces[i]->info->properties[property].name));
    }
    if (names.empty()) continue;
    // sd-bus expects a null-terminated array of strings.
    names.push_back(nullptr);
    sd_bus_emit_properties_changed_strv(bus_loop.bus, path.c_str(), interfaces[i]->info->name, names.data());
  }
}

BBusObject::BBusObject(BApplication* app, const char* path) : core_(std::make_shared<Core>()) {
  core_->self = core_;
  core_->path = path != nullptr ? path : "";
  core_->loop = app != nullptr ? platform_internal::bus_loop_of(app) : nullptr;
  // The application is checked before the path, so a null application with a bad path reports
  // B_NO_INIT.
  if (core_->loop == nullptr) {
    init_status_ = B_NO_INIT;
  } else if (path == nullptr || sd_bus_object_path_is_valid(path) <= 0) {
    init_status_ = B_BAD_VALUE;
  } else {
    init_status_ = B_OK;
  }
}

BBusObject::~BBusObject() {
  if (core_->loop != nullptr) core_->Unregister();
}

status_t BBusObject::InitCheck() const { return init_status_; }

const char* BBusObject::Path() const { return core_->path.c_str(); }

// The record is built apart and joins the Core in the last step, so a refused description leaves
// the object as it was.
status_t BBusObject::AddInterface(const bus_interface_info* info, void* state, std::string* why) {
  if (init_status_ != B_OK) return init_status_;
  if (core_->published.load()) return B_NOT_ALLOWED;
  if (info == nullptr) return B_BAD_VALUE;
  status_t status = check_bus_interface(*info, why);
  if (status != B_OK) return status;
  if (core_->Find(info->name) != nullptr) return B_NAME_IN_USE;

  auto in = std::make_unique<Core::Interface>();
  in->core = core_.get();
  in->info = info;
  in->state = state;
  // values follows the order of info->properties; On_Get and the setters use a property's index
  // there for both.
  for (const bus_property_info& property : info->properties) {
    BBusValue zero = BBusValue::Zero(property.signature);
    if (!zero.IsValid()) {
      if (why != nullptr) *why = std::string(info->name) + "." + property.name + ": a property cannot hold a descriptor";
      return B_BAD_VALUE;
    }
    in->values.push_back(std::move(zero));
  }
  // The names first: the vtable points into them, so they must not move afterwards.
  for (const bus_method_info& method : info->methods) in->names.push_back(Names(method.in_names) + Names(method.out_names));
  // A short string may hold its text inside the string object, so growing this vector can move
  // text as well as objects. That is why all names are in place before the first c_str() is taken.
  for (const bus_signal_info& signal : info->signals) in->names.push_back(Names(signal.names));

  // The start entry tells sd-bus the size and layout of the entries. Without the PARAM_NAMES
  // feature bit it would not read the names fields set below.
  sd_bus_vtable start = Blank();
  start.type = _SD_BUS_VTABLE_START;
  start.x.start.element_size = sizeof(sd_bus_vtable);
  start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
  start.x.start.vtable_format_reference = &sd_bus_object_vtable_format;
  in->vtable.push_back(start);
  // Methods and signals share this counter because names holds the methods' strings first and then
  // the signals'. With two methods and one signal, the signal takes names[2].
  size_t name_index = 0;
  for (const bus_method_info& method : info->methods) {
    sd_bus_vtable entry = Blank();
    entry.type = _SD_BUS_VTABLE_METHOD;
    // Without this flag sd-bus checks the caller's privileges before On_Method runs. With it, a
    // hook that cares who is calling has to find out, through B_BUS_METHOD_CALLER_INFO.
    entry.flags = SD_BUS_VTABLE_UNPRIVILEGED;
    entry.x.method.member = method.name;
    entry.x.method.signature = method.in_signature;
    entry.x.method.result = method.out_signature;
    entry.x.method.handler = Core::On_Method;
    entry.x.method.names = in->names[name_index++].c_str();
    in->vtable.push_back(entry);
  }
  for (const bus_signal_info& signal : info->signals) {
    sd_bus_vtable entry = Blank();
    entry.type = _SD_BUS_VTABLE_SIGNAL;
    entry.x.signal.member = signal.name;
    entry.x.signal.signature = signal.signature;
    entry.x.signal.names = in->names[name_index++].c_str();
    in->vtable.push_back(entry);
  }
  for (const bus_property_info& property : info->properties) {
    sd_bus_vtable entry = Blank();
    entry.type = _SD_BUS_VTABLE_PROPERTY;
    // sd-bus refuses to emit PropertiesChanged for a property that lacks an emits flag, so a
    // constant must not get into Core::changed; SetProperties sees to that.
    entry.flags = (property.flags & B_BUS_PROPERTY_CONST) != 0 ? SD_BUS_VTABLE_PROPERTY_CONST
                                                                : SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
    entry.x.property.member = property.name;
    entry.x.property.signature = property.signature;
    entry.x.property.get = Core::On_Get;
    in->vtable.push_back(entry);
  }
  sd_bus_vtable end = Blank();
  end.type = _SD_BUS_VTABLE_END;
  in->vtable.push_back(end);
  core_->interfaces.push_back(std::move(in));
  return B_OK;
}

status_t BBusObject::AddObjectManager() {
  if (init_status_ != B_OK) return init_status_;
  if (core_->published.load()) return B_NOT_ALLOWED;
  core_->wants_manager = true;
  return B_OK;
}

// Everything is registered or nothing is. The published flag goes up only once all vtables, and
// the manager if wanted, are in place.
status_t BBusObject::Publish() {
  if (init_status_ != B_OK) return init_status_;
  Core& core = *core_;
  if (core.published.load() || !core.loop->outbox->MayUseConnection()) return B_NOT_ALLOWED;
  sd_bus* bus = core.loop->bus;
  int r = 0;
  for (auto& in : core.interfaces) {
    r = sd_bus_add_object_vtable(bus, &in->slot, core.path.c_str(), in->info->name, in->vtable.data(), in.get());
    if (r < 0) break;
  }
  if (r >= 0 && core.wants_manager) r = sd_bus_add_object_manager(bus, &core.manager, core.path.c_str());
  if (r < 0) {
    // Releases the slots obtained before the failure and leaves them null, so Publish may be tried
    // again.
    core.Unregister();
    return r == -EEXIST ? B_NAME_IN_USE : platform_internal::status_from_bus(r);
  }
  core.published.store(true);
  // Announced by the object manager above it, if there is one (sd-bus finds none otherwise, and sends nothing).
  if (!core.wants_manager) sd_bus_emit_object_added(bus, core.path.c_str());
  return B_OK;
}

bool BBusObject::IsPublished() const { return core_->published.load(); }

namespace {

const bus_property_info* Find_Property(const bus_interface_info& info, const char* name, size_t* index) {
  for (size_t i = 0; name != nullptr && i < info.properties.size(); ++i) {
    if (std::strcmp(info.properties[i].name, name) == 0) {
      *index = i;
      return &info.properties[i];
    }
  }
  return nullptr;
}

}  // namespace

status_t BBusObject::SetProperty(const char* interface, const char* name, BBusValue value, std::string* why) {
  std::vector<std::pair<const char*, BBusValue>> values;
  values.emplace_back(name, std::move(value));
  return SetProperties(interface, std::move(values), why);
}

// Works in two passes: the first checks and notes each property's index without touching the
// object, the second stores under one lock. If a name occurs twice, the later value wins.
status_t BBusObject::SetProperties(const char* interface, std::vector<std::pair<const char*, BBusValue>> values,
                                   std::string* why) {
  if (init_status_ != B_OK) return init_status_;
  Core& core = *core_;
  size_t interface_index = 0;
  Core::Interface* in = core.Find(interface, &interface_index);
  if (in == nullptr) return B_NAME_NOT_FOUND;
  // Every value is checked before any is set.
  std::vector<size_t> indexes;
  std::vector<bool> constants;
  for (const auto& [name, value] : values) {
    size_t index = 0;
    const bus_property_info* property = Find_Property(*in->info, name, &index);
    if (property == nullptr) return B_NAME_NOT_FOUND;
    // Types must match exactly; an "i" is not converted for a "u" property.
    if (value.Signature() != property->signature) {
      if (why != nullptr) {
        *why = std::string(name) + " is of type \"" + property->signature + "\", not \"" + value.Signature() + "\"";
      }
      return B_BAD_TYPE;
    }
    const status_t status = check_bus_value(value, why);
    if (status != B_OK) return status;
    const bool constant = (property->flags & B_BUS_PROPERTY_CONST) != 0;
    if (constant && core.published.load()) return B_NOT_ALLOWED;
    indexes.push_back(index);
    constants.push_back(constant);
  }
  bool post = false;
  {
    BMutexLocker lock(core.mutex);
    for (size_t i = 0; i < values.size(); ++i) {
      if (in->values[indexes[i]] == values[i].second) continue;
      in->values[indexes[i]] = std::move(values[i].second);
      // Before Publish a value is only stored, as there is nobody to tell yet. Constants reach
      // this point only if the object was unpublished when they were checked.
      if (!constants[i] && core.published.load()) {
        core.changed.emplace(interface_index, indexes[i]);
        // The exchange gives false just for the first change since the last announcement. For two
        // new changes post becomes !false, true, and then !true || true, still true: one task for
        // both.
        post = !std::exchange(core.announcement_posted, true) || post;
      }
    }
  }
  // Posting waits until the lock is released, because on the loop thread Post runs the task at
  // once and Announce_Changes takes the same mutex.
  if (!post) return B_OK;
  std::weak_ptr<Core> weak = core_;
  // The value is kept even when the loop is gone; only its announcement is lost then.
  (void)core.loop->outbox->Post([weak](BusLoop& loop) {
    if (std::shared_ptr<Core> alive = weak.lock()) alive->Announce_Changes(loop);
  });
  return B_OK;
}

status_t BBusObject::GetProperty(const char* interface, const char* name, BBusValue* value) const {
  if (init_status_ != B_OK) return init_status_;
  size_t index = 0;
  Core::Interface* in = core_->Find(interface);
  if (in == nullptr || Find_Property(*in->info, name, &index) == nullptr) return B_NAME_NOT_FOUND;
  // The copy is made under the lock, so a setter on another thread cannot change the value halfway
  // through it.
  BMutexLocker lock(core_->mutex);
  *value = in->values[index];
  return B_OK;
}

status_t BBusObject::EmitSignal(const char* interface, const char* name, std::vector<BBusValue> arguments,
                                std::string* why) {
  if (init_status_ != B_OK) return init_status_;
  Core::Interface* in = core_->Find(interface);
  const bus_signal_info* signal = nullptr;
  for (size_t i = 0; in != nullptr && name != nullptr && i < in->info->signals.size(); ++i) {
    if (std::strcmp(in->info->signals[i].name, name) == 0) signal = &in->info->signals[i];
  }
  if (signal == nullptr) return B_NAME_NOT_FOUND;
  std::string spelled;
  // The signatures are joined in order and compared as a whole: a string and a uint32 spell "su",
  // which must equal the described signature.
  for (const BBusValue& value : arguments) spelled += value.Signature();
  if (spelled != signal->signature) {
    if (why != nullptr) *why = std::string(name) + " carries \"" + signal->signature + "\", not \"" + spelled + "\"";
    return B_BAD_TYPE;
  }
  for (const BBusValue& value : arguments) {
    status_t status = check_bus_value(value, why);
    if (status != B_OK) return status;
  }
  if (!core_->published.load()) return B_NOT_ALLOWED;
  std::weak_ptr<Core> weak = core_;
  // The interface name is copied, since the caller's pointer may be gone when the task runs. The
  // signal pointer refers to the description and is used only after the Core has been locked. B_OK
  // means that the task was queued or run, not that the signal was sent.
  return core_->loop->outbox->Post(
      [weak, interface = std::string(interface), signal, arguments = std::move(arguments)](BusLoop& loop) {
        std::shared_ptr<Core> core = weak.lock();
        // Checked again, because the object may have been destroyed between the post and this
        // round of the loop.
        if (!core || !core->published.load()) return;
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(loop.bus, &m, core->path.c_str(), interface.c_str(), signal->name);
        if (r >= 0 && platform_internal::append_bus_values(m, signal->signature, arguments) == B_OK) {
          sd_bus_send(loop.bus, m, nullptr);
        }
        // sd_bus_send takes a reference of its own, so this one is released on success and failure
        // alike; a null message is ignored.
        sd_bus_message_unref(m);
      });
}
