// The description of a typed bus interface: one table of its methods (name, in and out signatures and
// argument names, the hook that serves it), its signals and its properties, from which BBusObject
// (platform/bus_object.h) makes the sd-bus vtable, the introspection data and the checks of every call,
// reply, property value and signal.
//
// A description is plain constant data: make it once (a static table) and keep it for as long as an object
// uses it. The hooks take the state given with the interface (BBusObject::AddInterface), never a global.
#pragma once

#include <string>
#include <vector>

#include "platform/support_defs.h"

class BBusCall;

// A method's hook: on the loop thread, with the state given with the interface. It answers the call
// (BBusCall::Reply, ReplyError) or takes it to answer later from any thread (BBusCall::Defer). A call that
// the hook neither answers nor takes is answered with org.freedesktop.DBus.Error.Failed once it returns.
typedef void (*bus_method_hook)(BBusCall* call, void* state);

// bus_method_info::flags.
enum : uint32 {
  // Before the hook runs, the kit asks the bus daemon who sent the call (BBusCall::GetCallerInfo); the loop
  // goes on with other calls while it waits.
  B_BUS_METHOD_CALLER_INFO = 1u << 0,
};

// bus_property_info::flags.
enum : uint32 {
  // Set before the object is published and never changed: introspected as EmitsChangedSignal "const".
  // Without it a property announces every change with PropertiesChanged.
  B_BUS_PROPERTY_CONST = 1u << 0,
};

struct bus_method_info {
  const char* name;
  const char* in_signature;   // "" for none
  const char* in_names;       // one name per complete type of in_signature, separated by spaces
  const char* out_signature;
  const char* out_names;
  bus_method_hook hook;       // null: described, not served yet (answered org.freedesktop.DBus.Error.NotSupported)
  uint32 flags;
};

struct bus_signal_info {
  const char* name;
  const char* signature;
  const char* names;  // one per complete type, separated by spaces
};

// Read-only properties: the kit keeps each value (BBusObject::SetProperty) and answers Get and GetAll.
struct bus_property_info {
  const char* name;
  const char* signature;  // one complete type
  uint32 flags;
};

struct bus_interface_info {
  const char* name;
  std::vector<bus_method_info> methods;
  std::vector<bus_signal_info> signals;
  std::vector<bus_property_info> properties;
};

// B_OK when the description can be served: valid interface and member names, none given twice, signatures
// the bus accepts, as many argument names as types. Else B_BAD_VALUE, *why (when given) naming the fault.
status_t check_bus_interface(const bus_interface_info& info, std::string* why = nullptr);
