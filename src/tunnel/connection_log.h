// The connection log: one line per ended connection, as key=value text or as a JSON object.
#pragma once

#include <string>
#include <string_view>

#include "tunnel/connection_facts.h"

namespace veltrane {

// Whether the connection log is on, and its format: set once at the start, before any
// connection (it also asks for the facts).
void SetConnectionLog(bool on, bool json);
bool ConnectionLogOn();

// The line of an ended connection, without its newline. time: RFC 3339 text, or empty for none.
std::string FormatConnectionLine(const ConnectionFacts& facts, bool json, std::string_view time);

// Queues the line of an ended connection (the time when the log has timestamps).
void LogConnection(const ConnectionFacts& facts);

}  // namespace veltrane
