// Byte streams: the one byte-oriented channel between the library and a transport.
//
// A stream is four transport operations (get, put, write, delete) around a private transport
// record, plus a push-back buffer that makes multi-byte and record reads restartable: a read
// that runs out of bytes hands what it took back, so the caller retries and sees the same bytes.
//
// Ownership: the stream owns its transport record (delete releases it). The caller owns the
// stream and releases it with aStream_Destroy, which clears the caller's variable.
//
// Threads: a stream holds no lock. One thread may read (get, push-back, record reads) while
// another writes (put, write); two readers or two writers at once are not allowed.
//
// Errors every operation may return: aErrParam for a null or destroyed stream (the check word
// is tested first) or a missing argument. aErrNotReady from a read means "no byte right now";
// nothing is lost and the caller retries.
#ifndef KORVEL_ASTREAM_H
#define KORVEL_ASTREAM_H

#include "aError.h"

#include <cstddef>
#include <cstdint>

struct aStream;
typedef aStream* aStreamRef;

// Transport operations. `ref` is the transport record given to aStream_Create.
// get: one byte into *byte; aErrNotReady when none is available, aErrEOF at the end;
// aErrStreamStale (the broker-client stream) when the far end has its module back after losing it.
typedef aErr (*aStreamGetProc)(uint8_t* byte, void* ref);
// put: one byte.
typedef aErr (*aStreamPutProc)(uint8_t byte, void* ref);
// write: a run of `count` bytes.
typedef aErr (*aStreamWriteProc)(const uint8_t* bytes, size_t count, void* ref);
// delete: closes the transport and frees `ref`.
typedef aErr (*aStreamDeleteProc)(void* ref);
// wait: up to timeoutMs for input; aErrNone once a get would return without waiting (a byte,
// or the transport's error), aErrNotReady when the time ran out first. It may run on one
// thread while another gets (it must not take bytes).
typedef aErr (*aStreamWaitProc)(uint32_t timeoutMs, void* ref);
// readSome: the bytes there now, up to `capacity`, without waiting; *got gets their count.
// aErrNotReady when there are none; the transport's error otherwise (*got 0).
typedef aErr (*aStreamReadSomeProc)(uint8_t* dest, size_t capacity, size_t* got, void* ref);
// writeSome: as many of the `count` bytes (count > 0) as the transport takes now, without waiting
// for room, and returns once those are transmitted; *sent (0 on entry) gets their count.
// aErrNotReady when it took none; the transport's error otherwise.
typedef aErr (*aStreamWriteSomeProc)(const uint8_t* bytes, size_t count, size_t* sent, void* ref);
// wake: the stream is about to close. A get or wait under way on another thread ends at once
// (aErrNotReady), and so does every later one; writes go on. Safe beside a reader.
typedef void (*aStreamWakeProc)(void* ref);

// ---- Core ---------------------------------------------------------------------------------

// New stream over a transport. Any operation may be null (get null: output-only; put and write
// null: input-only; a stream with write must also have put). Returns null when memory is short.
// On success the stream owns `ref`; on failure the caller still does.
aStreamRef aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                          aStreamDeleteProc del, void* ref);

// Gives the stream a wait and a readSome operation, both or neither (the TCP and serial
// transports set their own). aErrParam for an invalid stream or only one of the two.
aErr aStream_SetWait(aStreamRef stream, aStreamWaitProc wait, aStreamReadSomeProc readSome);

// True when the stream has wait and readSome operations.
bool aStream_CanWait(aStreamRef stream);

// Gives the stream a wake operation (the TCP and serial transports set their own; null: none).
// aErrParam for an invalid stream.
aErr aStream_SetWake(aStreamRef stream, aStreamWakeProc wake);

// The stream is about to close (the link engine's stop, which then need not wait for a reader
// to time out): a read or wait under way on another thread ends at once with aErrNotReady, and
// every later one too; writes are not affected. Safe beside one reader. aErrMode without a wake
// operation (reads then end at their own time-outs); aErrParam for an invalid stream.
aErr aStream_Wake(aStreamRef stream);

// Waits up to timeoutMs until a get would return without waiting: aErrNone (a pushed-back byte
// counts), aErrNotReady when the time ran out, aErrMode without a wait operation, aErrParam for
// an invalid stream. Safe beside one thread reading single bytes (aStream_Read with count 1,
// which never pushes back); not beside any other read.
aErr aStream_WaitReadable(aStreamRef stream, uint32_t timeoutMs);

// Reads the bytes there now, up to `capacity`, without waiting: pushed-back bytes first, then
// the transport's. *got (cleared first) gets the count.
//   aErrNone      *got > 0.
//   aErrNotReady  nothing there.
//   aErrMode      no readSome operation; aErrParam: invalid stream, null dest or got.
//   other         the transport's error.
aErr aStream_ReadSome(aStreamRef stream, uint8_t* dest, size_t capacity, size_t* got);

// Reads exactly `count` bytes into `dest`, or none of them.
//   aErrNone      all bytes read.
//   aErrNotReady  the transport ran dry first; the bytes taken so far are back in the push-back
//                 buffer, `dest` is untouched.
//   aErrEOF       end of input; the bytes read before it are in `dest` (may be fewer than count).
//   aErrMode      no get operation; aErrResource: no scratch memory.
//   other         the transport's error; bytes read in this call are lost.
aErr aStream_Read(aStreamRef stream, uint8_t* dest, size_t count);

// Gives the stream a writeSome operation (the serial transport sets its own), for a writer that
// keeps its own deadline: on a line that takes nothing, a write would wait for as long as it does.
// aErrParam for an invalid stream or a null operation.
aErr aStream_SetWriteSome(aStreamRef stream, aStreamWriteSomeProc writeSome);

// Writes as many of the `count` bytes as the transport takes now, without waiting for room;
// returns once they are transmitted. *sent (cleared first) gets their count.
//   aErrNone      *sent > 0 (it may be below count: call again with the rest).
//   aErrNotReady  the transport took none now (its output is full, or count is 0).
//   aErrMode      no writeSome operation; aErrParam: invalid stream, null sent, null bytes.
//   other         the transport's error.
aErr aStream_WriteSome(aStreamRef stream, const uint8_t* bytes, size_t count, size_t* sent);

// Writes `count` bytes: one write call when the stream has write and count > 1, otherwise put
// byte by byte up to the first failure (whose code is returned). aErrMode: neither present.
aErr aStream_Write(aStreamRef stream, const uint8_t* bytes, size_t count);

// Reads one record ending with the terminator (terminator bytes are consumed, not stored) or
// `maxLength` bytes, whichever comes first. *length (optional) gets the stored byte count.
//   aErrNone      record complete (also at end of input with at least one byte stored).
//   aErrNotReady  ran dry; the stored bytes are pushed back; retry later for the same record.
//   aErrEOF       end of input with nothing stored; *length is 0.
//   aErrParam     missing dest or terminator, terminator length 0; aErrResource: no memory.
// A terminator that matches only partly and then breaks off: the matched bytes are kept in the
// record (so no input byte is ever dropped).
aErr aStream_ReadRecord(aStreamRef stream, uint8_t* dest, size_t* length, size_t maxLength,
                        const uint8_t* terminator, size_t terminatorLength);

// Writes the record, then the terminator; stops at the first failure.
aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* record, size_t recordLength,
                         const uint8_t* terminator, size_t terminatorLength);

// Reads a zero-terminated string: at most size - 1 bytes, then stores a zero byte (only on
// aErrNone). Errors as aStream_ReadRecord; size 0 gives aErrParam.
aErr aStream_ReadCString(aStreamRef stream, char* dest, size_t size);

// Writes the text and one zero byte.
aErr aStream_WriteCString(aStreamRef stream, const char* text);

// Reads up to the terminator text (its bytes without the zero byte) and stores a zero-terminated
// string of at most size - 1 bytes. Errors as aStream_ReadRecord.
aErr aStream_ReadCStringRecord(aStreamRef stream, char* dest, size_t size, const char* terminator);

// Writes the text, then the terminator text including its zero byte.
aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* terminator);

// Copies bytes from source's get (bypassing its push-back buffer) to destination's put until the
// source reports aErrEOF (result aErrNone) or another error (returned). aErrMode when the source
// has no get or the destination no put.
aErr aStream_Flush(aStreamRef source, aStreamRef destination);

// Runs the delete operation, frees the stream and sets *stream to null. Returns the delete
// operation's result; aErrParam for an invalid stream (the variable is still cleared).
aErr aStream_Destroy(aStreamRef* stream);

// ---- Transports ---------------------------------------------------------------------------
// Each constructor sets *stream to null first and stores the new stream only on success.

// File opened for reading ("rb"): get, delete; get gives aErrEOF at the end.
// aErrResource for a missing argument, a file that cannot be opened, or no memory.
aErr aStream_CreateFileInput(const char* path, aStreamRef* stream);

// File created or truncated for writing ("wb"): put, write, delete. Errors as above.
aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream);

// TCP client connection to an IPv4 address (network byte order, as given) and port (host order).
// Nagle off, linger 0 (a close drops the connection at once), non-blocking.
//   get waits up to about 100 ms for a byte, then gives aErrNotReady, so an idle reader sleeps
//   instead of spinning. A connection that the peer closed (end of stream) or reset gives
//   aErrConnection on every get (after the same wait), so a reader sees the module go away; the
//   get never reconnects.
//   write reconnects when a send finds the connection gone (the first send after a peer's close
//   may still be taken by the dead connection), then goes on on the new one; a failed reconnect
//   is returned (aErrConnection or aErrIO) and leaves the stream unconnected for good. Short
//   sends are retried (60 ms apart, up to 10 attempts); aErrWrite when bytes stay unsent.
//   The socket never takes descriptor 0, even when standard input is closed.
//   wait: a received byte not yet handed out, or the socket readable (a dropped connection
//   counts, so that readSome and get report it). readSome: aErrConnection for a connection the
//   peer closed or reset, at once (it is called after a wait, so it cannot spin).
// aErrResource when the connection cannot be made (nothing listening, no memory, or no
// answer to the handshake within 5 s). A reconnect is bounded the same way.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream);

// Serial port in raw mode. Baud index 0..7 = 2400, 4800, 9600, 19200, 38400, 57600, 115200,
// 230400. parity: even parity on. dataBits: 0 = 8 bits, 1 = 7 bits. stopBits: 0 = one, 1 = two.
// The port's previous settings are restored when the stream is destroyed.
//   get waits up to about 100 ms for a byte, then gives aErrNotReady; aErrIO on a read error.
//   write returns once the bytes are transmitted (tcdrain); aErrIO on a short write.
//   wait: the port readable (a hang-up counts, so that readSome and get report it). readSome:
//   aErrIO for a port that hung up.
//   writeSome: what the port's output buffer takes now (the port is non-blocking for that one
//   write), then tcdrain; aErrIO for a port that failed or hung up.
// aErrResource for a missing argument, a code above 1 or a baud index above 7, or no memory;
// opening: aErrNotFound (no such path), aErrPermission (not allowed), aErrIO (anything else).
aErr aStream_CreateSerial(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStreamRef* stream);

// USB module by its serial number: through the kernel driver's node when it exists, otherwise
// through libusb (see kvusb_driver.h for both paths).
//   get: one byte; a silent module gives aErrNotReady after at most 1000 ms. Isolated I/O errors
//   are absorbed (reported as aErrNotReady on reads, aErrNone on writes); the fifth in a row is
//   reported as aErrIO and every later call gives aErrIO until the stream is re-created.
//   aErrParam: serial 0 or no out-parameter. aErrNotFound: no such module. aErrConfiguration: no
//   link interface or endpoints. aErrBusy: claimed elsewhere. aErrPermission: no access.
aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream);

// Client of a shared-device server (aServer.h) at an IPv4 address (network byte order) and
// port (host order): one ZeroMQ DEALER to the server's frontend, moved by a czmq actor.
//   get waits up to about 100 ms for a frame from the server, then gives aErrNotReady, and
//   hands out its bytes one by one (aErrIO when the receive fails). When the server says its
//   module is gone, get gives aErrConnection (at once, then after each wait) until the server
//   says it is back, which get reports once as aErrStreamStale: the link engine drops the link
//   and runs it again then.
//   put is aErrUnimplemented: a packet is at least two bytes and always goes by write.
//   write sends the bytes as one frame (one packet per call) without blocking, tagged with the
//   time a caller waits for its reply (1000 ms; 3000 ms for a data-slot request) counted from
//   the write or, behind earlier requests, from the reply before it; a reply that comes later
//   goes to nobody. It gives aErrNone even when the frame had to be dropped (a server that is
//   gone, or 100 ms of back-pressure): requests to a server that went away go unanswered.
// A server that is not running is not noticed here: ZeroMQ connects in the background.
//   aErrParam: no out-parameter. aErrMemory: no memory or socket. aErrConnection: a connect
//   failed (an address that is not IPv4, say). aErrResource: the actor or stream.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);

#endif
