// Descriptor helpers shared by the platform transports.
#ifndef KORVEL_UNIX_DESCRIPTOR_H
#define KORVEL_UNIX_DESCRIPTOR_H

// Records that use 0 for "no descriptor" must not hold descriptor 0 itself (it is free when
// standard input was closed). Returns fd unchanged when it is not 0; otherwise a duplicate above
// 0 (close-on-exec) with the original closed, or -1 when duplicating fails (also closed).
int unix_KeepOffZero(int fd);

// A transport's alarm for the stop of the link that reads it (aStream_Wake): an event
// descriptor that, once raised, stays readable, so that every wait on it from then on ends at
// once. -1 when none can be made (the transport then waits out its own slices). Raise and
// close take -1 and do nothing.
int unix_CreateAlarm();
void unix_RaiseAlarm(int alarm);
void unix_CloseAlarm(int alarm);

// Waits up to timeoutMs for fd to be readable, or for the alarm (-1: none) to be raised, for
// POLLIN on fd, retrying an interrupted poll:
//   1   fd is readable (or has hung up: its read tells); *revents (when given) holds its events
//   0   the time ran out
//   -2  the alarm is raised
//   -1  poll failed (errno set)
int unix_PollReadable(int fd, int alarm, int timeoutMs, short* revents = nullptr);

#endif
