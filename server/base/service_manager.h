// The service manager's view of the server: when it is ready, what it is doing, when it stops. Under systemd
// (a unit of Type=notify, NOTIFY_SOCKET set) each call sends one notification (sd_notify); run by hand, with
// no NOTIFY_SOCKET, they do nothing.
//
// The server tells READY=1 only once it can serve: its store is open and reconciled and it owns both of its
// bus names. Until then a start that the bus asked for (bus activation) keeps its callers waiting, not failing.
//
// Any thread; each call is one datagram, so notifications of several threads never mix.
#pragma once

#include <string>

// STATUS=<text>: what the server is doing, as `systemctl --user status` shows it.
void Tell_Service_Status(const std::string& text);
// READY=1 with STATUS=<text>: the server serves from now on.
void Tell_Service_Ready(const std::string& text);
// STOPPING=1 with STATUS=<text>: the server has begun to quit.
void Tell_Service_Stopping(const std::string& text);
