// The daemon's log: one line per event, on standard error while the daemon
// runs in the foreground (and before it detaches), in syslog (facility
// daemon, tagged kesto_mount) after it detached.  Safe from any thread.
#pragma once

// Sends the following lines to syslog instead of standard error.
void log_to_syslog();

// Writes "kesto_mount: " + the formatted text + newline (syslog: the text).
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
