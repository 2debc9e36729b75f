// The shape of D-Bus introspection data, for comparing a live object's Introspect with an interface file.
//
// The shape keeps what a caller relies on: each interface's methods with their arguments (name, type and
// direction, in order), its signals with theirs, its properties with type, access and whether they announce
// their changes (org.freedesktop.DBus.Property.EmitsChangedSignal, "true" when not given), and the other
// org.freedesktop.DBus annotations. It leaves out what does not change the contract: documentation
// (org.gtk.GDBus.DocString), the bus library's own annotations, child nodes, the order of members, and the
// standard interfaces every object has (Peer, Introspectable, Properties, ObjectManager).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace messaging_test {

// Interface name -> one line per member ("method Add(in i a, in i b, out i sum)"), sorted.
using IntrospectionShape = std::map<std::string, std::vector<std::string>>;

// Reads introspection XML; false with *error naming the fault when it is not well-formed.
bool ReadIntrospectionShape(const std::string& xml, IntrospectionShape* shape, std::string* error);
// The differences of two shapes, one line each ("only in live: ..."); empty when they are the same.
std::vector<std::string> CompareShapes(const IntrospectionShape& live, const IntrospectionShape& file);
// The interfaces, methods, arguments, properties and signals of the XML that carry no org.gtk.GDBus.DocString.
std::vector<std::string> MissingDocStrings(const std::string& xml);

}  // namespace messaging_test
