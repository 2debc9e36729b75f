// BBusObject: an object that an application serves on its bus connection at one path, with typed
// interfaces made from descriptions (platform/bus_interface.h), beside the message envelope.
//
// Add the interfaces (and, for an object that holds others below its path, the object manager), set the
// properties' first values, then Publish: from then on the bus sees the object, its methods reach their hooks
// (platform/bus_call.h) and its introspection data. A published object under an object manager is announced
// with InterfacesAdded, and with InterfacesRemoved when it is destroyed. Each property keeps its value in the
// object; a changed value is announced with PropertiesChanged, the changes made between two rounds of the
// loop in one signal.
//
// Thread rules and ownership: make, fill (AddInterface, AddObjectManager), publish and destroy an object on
// the thread that owns the application's connection (the constructing thread before Run, then the loop
// thread), before any other thread uses it, and destroy it before the application. SetProperty, GetProperty and EmitSignal may be called from any thread: what they send is
// handed to the loop (platform/bus_loop.h). The descriptions and the states given with them must outlive the
// object.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bus_interface.h"
#include "platform/bus_value.h"
#include "platform/support_defs.h"

class BApplication;

class BBusObject {
 public:
  // Check InitCheck: B_BAD_VALUE for a path that is not an object path, B_NO_INIT for an application
  // that did not initialise.
  BBusObject(BApplication* app, const char* path);
  ~BBusObject();
  BBusObject(const BBusObject&) = delete;
  BBusObject& operator=(const BBusObject&) = delete;

  status_t InitCheck() const;
  const char* Path() const;

  // Before Publish. Serves `info` with `state` for its hooks; every property starts as the zero value of
  // its type. B_BAD_VALUE for a description that cannot be served (the fault in *why), B_NAME_IN_USE for an
  // interface added twice, B_NOT_ALLOWED once published.
  status_t AddInterface(const bus_interface_info* info, void* state, std::string* why = nullptr);
  // Before Publish: the object also serves org.freedesktop.DBus.ObjectManager for the objects below it.
  status_t AddObjectManager();
  // Registers everything on the connection. B_NAME_IN_USE when another object serves one of these interfaces
  // at the path, B_NOT_ALLOWED when published already or called off the owner thread.
  status_t Publish();
  bool IsPublished() const;

  // Any thread. B_NAME_NOT_FOUND for an interface or property not described here, B_BAD_TYPE for a value of
  // another type, B_BAD_VALUE for one that cannot travel (*why), B_NOT_ALLOWED for a constant property once
  // published. Setting the value it has already announces nothing.
  status_t SetProperty(const char* interface, const char* name, BBusValue value, std::string* why = nullptr);
  // Several properties of one interface at once: each is checked as by SetProperty and, when all pass, they
  // are set together, so that no announcement carries some of them without the others (a progress report's
  // pass and its error). The first failure's status otherwise, with nothing set.
  status_t SetProperties(const char* interface, std::vector<std::pair<const char*, BBusValue>> values,
                         std::string* why = nullptr);
  status_t GetProperty(const char* interface, const char* name, BBusValue* value) const;
  // Any thread, once published: emits the described signal. B_NAME_NOT_FOUND, B_BAD_TYPE and B_BAD_VALUE as
  // for SetProperty; B_NOT_ALLOWED before Publish; B_NO_INIT when the application's loop is gone.
  status_t EmitSignal(const char* interface, const char* name, std::vector<BBusValue> arguments,
                      std::string* why = nullptr);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  status_t init_status_ = B_NO_INIT;
};
