/* Public C interface of the vqLV64 client library.
 *
 * Every function returns a VQResult_enum code (0 on success) unless stated
 * otherwise; no function lets an exception escape. The header is valid C99
 * and C++.
 *
 * The last error. Each handle keeps the text of its last failed call, read
 * with vqAPIGetLastError. A call on a handle first tests its pointer
 * arguments: a null one gives 0x801F, nothing else happens and the text stays
 * as it was. Otherwise the call replaces the text with its own failure's
 * text, or with an empty text when it succeeded; then it copies what it read
 * into the caller's memory. So a 0x8010 that only tells that the caller's
 * buffer is too small for a value that was read (the text and byte getters,
 * vqAPISyncSetValueB, the listings, vqAPIDiscoveryFindAll, vqAPIModGetString,
 * vqAPIModGetStringUnicode, vqAPIModNextNode, vqAPIModListNodes and
 * vqAPIModListNodesJSON) leaves an empty text, also over an earlier
 * failure's text; a 0x8010 the call itself raises (a text too long to write,
 * a poll block too large for the record, vqAPIModGetVector) sets one. The
 * text stays as it was as well for a handle that is not valid (nothing is
 * written), for vqAPIConnectEx with an unknown implementation, and for
 * vqAPIGetLastError itself. The calls without a handle write no text. */
#ifndef VQAPI_H
#define VQAPI_H

#include <stddef.h>
#include <stdint.h>

#include "vqResultCodes.h"

#if defined(VQ_BUILDING_LIBRARY)
#define VQ_API_EXPORT __attribute__((visibility("default")))
#else
#define VQ_API_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A 32-bit result code: 0 success, 0x4000.. warnings, 0x8000.. errors,
 * 0x9000.. device and vector-transfer errors; vqResultCodes.h names them
 * (VQ_RESULT_...). */
typedef uint32_t VQResult_enum;

/* Opaque connection handle made by vqAPIInit and ended by vqAPIDestroy.
 * Calls on one handle from several threads run one after the other, in the
 * order they were made: a call waits for the calls made on the handle before
 * it (however long those wait for a server), never for later ones, so a
 * thread that polls in a loop lets another thread's call in after the poll
 * running when it came. The bound a call states counts from its turn.
 * Different handles are independent. */
typedef struct VQConnectionProxy VQConnectionProxy;

/* API levels a connect can request. */
typedef enum VQAPIVersion_enum {
  VQ_API_LEVEL_0 = 0,
  VQ_API_LEVEL_1 = 1,
  VQ_API_LEVEL_4 = 4,
  VQ_API_LEVEL_5 = 5,
  VQ_API_LEVEL_6 = 6
} VQAPIVersion_enum;

/* Element types of vector data (passed as uint8_t). */
typedef enum VQVectorElementType_enum {
  VQ_VECTOR_ELEMENT_TYPE_UINT8 = 0,
  VQ_VECTOR_ELEMENT_TYPE_UINT16 = 1,
  VQ_VECTOR_ELEMENT_TYPE_UINT32 = 2,
  VQ_VECTOR_ELEMENT_TYPE_UINT64 = 3,
  VQ_VECTOR_ELEMENT_TYPE_FLOAT = 4,
  VQ_VECTOR_ELEMENT_TYPE_DOUBLE = 5,
  VQ_VECTOR_ELEMENT_TYPE_ASCIIZ = 6,
  VQ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT = 7,
  VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE = 8
} VQVectorElementType_enum;

/* One demodulator sample (64 bytes). */
typedef struct VQDemodSample {
  uint64_t timeStamp;
  double x;
  double y;
  double frequency;
  double phase;
  uint32_t bits;
  uint32_t trigger;
  double auxIn0;
  double auxIn1;
} VQDemodSample;

/* One sample of the digital I/O lines (16 bytes); reserved is always 0. */
typedef struct VQDIOSample {
  uint64_t timeStamp;
  uint32_t bits;
  uint32_t reserved;
} VQDIOSample;

/* One sample of the auxiliary inputs (24 bytes). */
typedef struct VQAuxInSample {
  uint64_t timeStamp;
  double ch0;
  double ch1;
} VQAuxInSample;

/* Size of the path field and of the value area of a VQEvent. */
#define VQ_EVENT_PATH_SIZE 256
#define VQ_EVENT_VALUE_AREA_SIZE 0x400000

/* The record a poll fills (0x400110 bytes; allocate it with
 * vqAPIAllocateEventEx and reuse it from poll to poll). valueType and count
 * are 0 when the poll delivered nothing; test count, not the path. path is
 * the node path in upper case, NUL-terminated. value points at data, where
 * count entries of the value type's layout begin (VQDemodSample for
 * demodulator samples, double for value type 1, ...; docs/README.md gives
 * the layout of every value type with offsets and sizes). Entries of value type
 * 50 (replies to the tagged asynchronous calls) are 24 bytes each: u64
 * timestamp, u64 sample timestamp, u16 command, u16 result code, u32 tag. */
typedef struct VQEvent {
  uint32_t valueType;
  uint32_t count;
  char path[VQ_EVENT_PATH_SIZE];
  void* value;
  uint8_t data[VQ_EVENT_VALUE_AREA_SIZE];
} VQEvent;

/* Creates a handle; *conn receives it. 0x801F for a null conn, 0x8002 when
 * memory runs out. */
VQ_API_EXPORT VQResult_enum vqAPIInit(VQConnectionProxy** conn);
/* Ends a handle and frees everything it owns (after a call still running on
 * it in another thread has returned); the handle must not be used
 * afterwards. 0x801F for a null or already destroyed handle. */
VQ_API_EXPORT VQResult_enum vqAPIDestroy(VQConnectionProxy* conn);
/* Text of a result code (owned by the library, valid while it is loaded) and,
 * when base is not null, the code's class: 0, 0x4000 or 0x8000. */
VQ_API_EXPORT VQResult_enum vqAPIGetError(VQResult_enum result, const char** buffer, uint32_t* base);
/* Copies the handle's last-error text (see the top of this header for which
 * calls write it) with its terminating zero and zero bytes to the buffer's
 * end. 0x801F for a null buffer or an invalid handle; 0x8010 and the buffer
 * untouched when the text and its zero do not fit into length bytes (length
 * 0 included). Never changes the text. */
VQ_API_EXPORT VQResult_enum vqAPIGetLastError(VQConnectionProxy* conn, char* buffer, uint32_t length);

/* Connects the handle to the data server at host and port with API level 1.
 * Any previous connection of the handle, with its modules, is closed first.
 * A connect that fails gives 0x8000 "Could not connect to a ... data server
 * on host '<host>' and port <port>. ..." (the reason follows when one is
 * known), also for a data server older than this library accepts, which its
 * hello already refuses; 0x8000 "Unsupported API level for specified server
 * ..." for a level the server does not serve; 0x8002 when memory runs out.
 * The handle is then left without a connection: every node and module call
 * gives 0x800C until the next connect, the handles of its old modules
 * included. When it was connected before, its last error adds " The
 * previous connection of this handle was closed; the handle is now
 * disconnected." */
VQ_API_EXPORT VQResult_enum vqAPIConnect(VQConnectionProxy* conn, const char* hostname, uint16_t port);
/* As vqAPIConnect with an API level. implementation may be null or must be
 * "vqAPI_Core" exactly; any other text gives 0x800C and changes nothing (the
 * connection and the last error stay as they were).
 * Connects leave SIGPIPE as the host set it (a handler, or ignored); where
 * the host left the default, a connect that starts the library's I/O loop
 * makes it ignored. The library's sends on its connections never raise it. */
VQ_API_EXPORT VQResult_enum vqAPIConnectEx(VQConnectionProxy* conn, const char* hostname, uint16_t port,
                                           VQAPIVersion_enum apiLevel, const char* implementation);
/* Stops the handle's modules and closes its connection; the handle can
 * connect again. 0x800C when it has no connection (it never connected, or
 * its last connect failed); a second disconnect gives 0. Stopping the
 * modules has one bound for the whole call (60 s), however many modules do
 * not stop; a module whose threads did not end by then is given up, and the
 * call returns 0x8000 once the connection is closed all the same. */
VQ_API_EXPORT VQResult_enum vqAPIDisconnect(VQConnectionProxy* conn);
/* The API level the connection actually uses. */
VQ_API_EXPORT VQResult_enum vqAPIGetConnectionAPILevel(VQConnectionProxy* conn, int32_t* apiLevel);

/* Bounds of the calls that reach a server. A data server's answer is
 * waited for at most 15 s by the calls on node values, the sets, the node
 * tree, vqAPIUpdateDevices, the subscriptions and vqAPIGetValueAsPollData;
 * 20 s by vqAPIConnectDevice and vqAPIDisconnectDevice; 60 s by vqAPISync,
 * vqAPIEchoDevice (which syncs the device's server) and vqAPIEndTransaction;
 * then the call fails with a time-out (0x800D). Through an orchestrator
 * each of these calls waits at most 20 s for the kernel's answer, then
 * fails with 0x8000 "Execution of <request> timed out". Asynchronous sets
 * and tagged requests wait for no answer (below). A stalled server or
 * kernel delays only the calls that need its answer: calls on other
 * handles, on other kernels of the orchestrator and on modules (below) keep
 * their own bounds. A data server that takes nothing sent to it (its send
 * buffers are full) is waited for at most 15 s by every call that sends to
 * it; then the call fails with 0x800D and the connection is closed as after
 * a failed send (see the asynchronous sets below).
 *
 * Node values. Paths are NUL-terminated, any letter case; a path that is no
 * node path gives 0x8000, one the server does not know 0x4003. Outputs are
 * written only on success, except the length outputs: *length receives the
 * size needed (bytes; texts: characters plus the terminator, in wchar_t for
 * the wide form) whenever the value was read, so that 0x8010 ("buffer too
 * small") tells how much room to provide; a call that failed otherwise
 * leaves *length as it was. Wide texts are UTF-32 (one code point per
 * wchar_t) and travel as UTF-8; invalid UTF-8 sequences are skipped when
 * reading. A text that a set writes may hold at most 65536 bytes (UTF-8
 * bytes for wide texts; surrogates and values above U+10FFFF are dropped);
 * a longer one gives 0x8010 with a last-error text saying so, and nothing
 * is sent. Texts read have no such limit. */
VQ_API_EXPORT VQResult_enum vqAPIGetValueD(VQConnectionProxy* conn, const char* path, double* value);
VQ_API_EXPORT VQResult_enum vqAPIGetValueI(VQConnectionProxy* conn, const char* path, int64_t* value);
VQ_API_EXPORT VQResult_enum vqAPIGetComplexData(VQConnectionProxy* conn, const char* path, double* real, double* imag);
VQ_API_EXPORT VQResult_enum vqAPIGetDemodSample(VQConnectionProxy* conn, const char* path, VQDemodSample* value);
VQ_API_EXPORT VQResult_enum vqAPIGetDIOSample(VQConnectionProxy* conn, const char* path, VQDIOSample* value);
VQ_API_EXPORT VQResult_enum vqAPIGetAuxInSample(VQConnectionProxy* conn, const char* path, VQAuxInSample* value);
VQ_API_EXPORT VQResult_enum vqAPIGetValueB(VQConnectionProxy* conn, const char* path, uint8_t* buffer, uint32_t* length,
                                           uint32_t bufferSize);
VQ_API_EXPORT VQResult_enum vqAPIGetValueString(VQConnectionProxy* conn, const char* path, char* buffer,
                                                uint32_t* length, uint32_t bufferSize);
VQ_API_EXPORT VQResult_enum vqAPIGetValueStringUnicode(VQConnectionProxy* conn, const char* path, wchar_t* buffer,
                                                       uint32_t* length, uint32_t bufferSize);

/* Plain sets wait for the server's confirmation. */
VQ_API_EXPORT VQResult_enum vqAPISetValueD(VQConnectionProxy* conn, const char* path, double value);
VQ_API_EXPORT VQResult_enum vqAPISetValueI(VQConnectionProxy* conn, const char* path, int64_t value);
VQ_API_EXPORT VQResult_enum vqAPISetComplexData(VQConnectionProxy* conn, const char* path, double real, double imag);
VQ_API_EXPORT VQResult_enum vqAPISetValueB(VQConnectionProxy* conn, const char* path, const uint8_t* bytes,
                                           uint32_t length);
VQ_API_EXPORT VQResult_enum vqAPISetValueString(VQConnectionProxy* conn, const char* path, const char* value);
VQ_API_EXPORT VQResult_enum vqAPISetValueStringUnicode(VQConnectionProxy* conn, const char* path, const wchar_t* value);
/* Synchronous sets wait until the device took the value; the double and
 * integer forms write the value the device took back into *value (on
 * success only). vqAPISyncSetValueB writes the *length bytes of buffer; on
 * success *length and buffer hold the bytes sent (not read back), and when
 * bufferSize is below *length the call gives 0x8010 after the write. */
VQ_API_EXPORT VQResult_enum vqAPISyncSetValueD(VQConnectionProxy* conn, const char* path, double* value);
VQ_API_EXPORT VQResult_enum vqAPISyncSetValueI(VQConnectionProxy* conn, const char* path, int64_t* value);
VQ_API_EXPORT VQResult_enum vqAPISyncSetValueB(VQConnectionProxy* conn, const char* path, uint8_t* buffer,
                                               uint32_t* length, uint32_t bufferSize);
VQ_API_EXPORT VQResult_enum vqAPISyncSetValueString(VQConnectionProxy* conn, const char* path, const char* value);
VQ_API_EXPORT VQResult_enum vqAPISyncSetValueStringUnicode(VQConnectionProxy* conn, const char* path,
                                                           const wchar_t* value);
/* Asynchronous sets return once the request is sent, or queued behind the
 * calls that a kernel behind an orchestrator still runs, without waiting for
 * any answer. A data server's refusal of an asynchronous set is reported
 * by the next call on the handle that waits for an answer of that server,
 * whatever its kind (a get, a set of any other kind, vqAPISync, a listing,
 * a subscribe, vqAPIEchoDevice, ...): that call returns the set's code and
 * the server's text (0x8013 "Attempt to set a read-only node" for a
 * read-only node) and writes none of its outputs; its own request has been
 * sent all the same and may have taken effect. Of several refusals pending
 * at once the first is reported and the others are logged. Asynchronous
 * sets and tagged requests report none; a poll that meets a refusal first
 * logs it instead. A refusal by a Cap'n Proto kernel
 * behind an orchestrator is logged, never reported by a later call.
 * While a data server takes nothing sent to it (a stalled server: the send
 * buffers are full), an asynchronous set waits for room to send at most the
 * sets' bound, 15 s; then it fails with 0x800D and the connection is closed
 * as after a failed send: what was still waiting to be sent, earlier
 * asynchronous sets among it, is lost, and the handle's later calls fail
 * with 0x8000 "Connection lost. ..." until vqAPIConnect connects again. */
VQ_API_EXPORT VQResult_enum vqAPIAsyncSetDoubleData(VQConnectionProxy* conn, const char* path, double value);
VQ_API_EXPORT VQResult_enum vqAPIAsyncSetIntegerData(VQConnectionProxy* conn, const char* path, int64_t value);
VQ_API_EXPORT VQResult_enum vqAPIAsyncSetByteArray(VQConnectionProxy* conn, const char* path, const uint8_t* bytes,
                                                   uint32_t length);
VQ_API_EXPORT VQResult_enum vqAPIAsyncSetString(VQConnectionProxy* conn, const char* path, const char* value);
VQ_API_EXPORT VQResult_enum vqAPIAsyncSetStringUnicode(VQConnectionProxy* conn, const char* path, const wchar_t* value);

/* Vector writes (count elements of elementType, a VQVectorElementType_enum
 * code) and transactions. vqAPISetVector refuses wildcard paths with 0x800F
 * "Setting vector to wildcard paths is not supported." before sending.
 * A vector write of any size keeps the sets' bound: it waits at most 15 s
 * for room to send while the data server takes nothing and, once all of it
 * is sent, at most 15 s for each next acknowledgement of the server; then
 * it fails with 0x800D. A write that could not send all of its vector leaves
 * the connection closed as after a failed send: the handle's later calls
 * fail with 0x8000 "Connection lost. ..." until vqAPIConnect connects
 * again.
 * Transactional writes are queued until vqAPIEndTransaction; on a server
 * without transactions they are plain writes and begin/end do nothing. */
VQ_API_EXPORT VQResult_enum vqAPISetVector(VQConnectionProxy* conn, const char* path, const void* vectorPtr,
                                           uint8_t elementType, uint64_t numElements);
VQ_API_EXPORT VQResult_enum vqAPIBeginTransaction(VQConnectionProxy* conn);
VQ_API_EXPORT VQResult_enum vqAPIEndTransaction(VQConnectionProxy* conn);
VQ_API_EXPORT VQResult_enum vqAPITransactionalSetInt(VQConnectionProxy* conn, const char* path, int64_t value);
VQ_API_EXPORT VQResult_enum vqAPITransactionalSetDouble(VQConnectionProxy* conn, const char* path, double value);
VQ_API_EXPORT VQResult_enum vqAPITransactionalSetComplex(VQConnectionProxy* conn, const char* path, double real,
                                                         double imag);
VQ_API_EXPORT VQResult_enum vqAPITransactionalSetBytes(VQConnectionProxy* conn, const char* path, const uint8_t* bytes,
                                                       uint32_t length);
VQ_API_EXPORT VQResult_enum vqAPITransactionalSetVector(VQConnectionProxy* conn, const char* path,
                                                        const void* vectorPtr, uint8_t elementType,
                                                        uint64_t numElements);

/* Node tree and devices. path may list several paths separated by ",". The
 * listing is newline-separated (or JSON), NUL-terminated and zero-filled to
 * the buffer's end; 0x8010 and the buffer untouched when the listing and its
 * zero do not fit (retry with a larger buffer; the last error is empty).
 * flags are passed to the server unchanged: an OR of VQListNodesFlags_enum
 * values, which the data server interprets. */
typedef enum VQListNodesFlags_enum {
  VQ_LIST_NODES_NONE = 0x00,             /* the names of the nodes one level below the path */
  VQ_LIST_NODES_RECURSIVE = 0x01,        /* every level below the path */
  VQ_LIST_NODES_ABSOLUTE = 0x02,         /* whole paths, not names relative to the path */
  VQ_LIST_NODES_LEAVES_ONLY = 0x04,      /* leaves only, no branches */
  VQ_LIST_NODES_SETTINGS_ONLY = 0x08,    /* settable nodes only (no read-only and no streaming nodes) */
  VQ_LIST_NODES_STREAMING_ONLY = 0x10,   /* streaming nodes only */
  VQ_LIST_NODES_SUBSCRIBED_ONLY = 0x20,  /* nodes this connection subscribed only */
  VQ_LIST_NODES_EXCLUDE_STREAMING = 0x80 /* no streaming nodes */
} VQListNodesFlags_enum;
VQ_API_EXPORT VQResult_enum vqAPIListNodes(VQConnectionProxy* conn, const char* path, char* nodes, uint32_t bufferSize,
                                           uint32_t flags);
VQ_API_EXPORT VQResult_enum vqAPIListNodesJSON(VQConnectionProxy* conn, const char* path, char* nodes,
                                               uint32_t bufferSize, uint32_t flags);
VQ_API_EXPORT VQResult_enum vqAPIUpdateDevices(VQConnectionProxy* conn);
/* interfaceParams may be null (empty). */
VQ_API_EXPORT VQResult_enum vqAPIConnectDevice(VQConnectionProxy* conn, const char* deviceSerial,
                                               const char* deviceInterface, const char* interfaceParams);
/* deviceSerial may be null (empty; refused by a connected session). */
VQ_API_EXPORT VQResult_enum vqAPIDisconnectDevice(VQConnectionProxy* conn, const char* deviceSerial);
/* Waits until the server has applied every earlier request, then drops data
 * that arrived before and was not polled. At most 60 s (20 s through an
 * orchestrator), then 0x8000 or 0x800D; a kernel that did not answer may
 * still be busy with it, which no later poll waits for. */
VQ_API_EXPORT VQResult_enum vqAPISync(VQConnectionProxy* conn);
VQ_API_EXPORT VQResult_enum vqAPIEchoDevice(VQConnectionProxy* conn, const char* deviceSerial);

/* Event records, subscriptions and polling. vqAPIAllocateEventEx returns an
 * uninitialised record, or null when memory runs out; vqAPIDeallocateEventEx
 * frees it (null is ignored). Paths may hold wildcards. */
VQ_API_EXPORT VQEvent* vqAPIAllocateEventEx(void);
VQ_API_EXPORT void vqAPIDeallocateEventEx(VQEvent* event);
VQ_API_EXPORT VQResult_enum vqAPISubscribe(VQConnectionProxy* conn, const char* path);
VQ_API_EXPORT VQResult_enum vqAPIUnSubscribe(VQConnectionProxy* conn, const char* path);
/* Waits at most timeOutMilliseconds for the next block of pushed data of one
 * path and fills the record with it; returns 0 with count 0 after the
 * time-out. Through an orchestrator a kernel's own poll may add up to 20 s;
 * a kernel still busy with an earlier call (a sync given up at its bound)
 * is not polled then: the poll keeps its time-out and delivers the other
 * kernels' data. 0x8010 when a block does not fit the record (a path of more than
 * 255 characters or more than 4 MiB of entries).
 * What a caller that stops polling makes the library hold: through an
 * orchestrator the kernels' streams keep arriving and are queued per
 * subscribed path, up to 320 MB (320,000,000 bytes) a path, counted at about
 * 144 bytes per double value (about 2.2 million values a path), and
 * 1.28 GB (1,280,000,000 bytes) over all paths; beyond that a path's oldest
 * values are dropped, which the log reports at warning severity when the
 * path is next polled. From a data server over binmsg nothing is read while
 * the caller makes no call: the data waits in the socket's buffers and the
 * server's. A call other than the poll reads what has arrived and keeps it
 * for the poll; what no poll took for 10 s is dropped by such a call, with
 * the warning "No poll within 10 sec. Dropped pending data to avoid memory
 * overflow." */
VQ_API_EXPORT VQResult_enum vqAPIPollDataEx(VQConnectionProxy* conn, VQEvent* event, uint32_t timeOutMilliseconds);
/* Asks the server to send the path's current value as data for the poll;
 * returns once the server accepted the request. */
VQ_API_EXPORT VQResult_enum vqAPIGetValueAsPollData(VQConnectionProxy* conn, const char* path);
/* Tagged requests return once sent (through an orchestrator also to a
 * stalled kernel, queued behind the calls a data server behind it still
 * runs); the server's answer arrives through the poll as a value-type-50
 * entry carrying the tag and the server's result (0: accepted; a Cap'n
 * Proto kernel's refusal carries its result code, a queued request that
 * could not be sent the code of that failure, 0x800C a kernel or data
 * server that went before it answered). Except
 * vqAPIAsyncGetValueAsPollData to a Cap'n Proto kernel behind an
 * orchestrator: no value-type-50 entry answers it (the tag is not used); the
 * kernel's value arrives through the poll as the path's data, and a path the
 * kernel cannot read gives no data (its failure is only logged). */
VQ_API_EXPORT VQResult_enum vqAPIAsyncSubscribe(VQConnectionProxy* conn, const char* path, uint32_t tag);
VQ_API_EXPORT VQResult_enum vqAPIAsyncUnSubscribe(VQConnectionProxy* conn, const char* path, uint32_t tag);
VQ_API_EXPORT VQResult_enum vqAPIAsyncGetValueAsPollData(VQConnectionProxy* conn, const char* path, uint32_t tag);
/* A device timestamp in seconds, assuming 210 000 000 ticks per second.
 * Devices count at their own rate: multiply by the double value of the
 * device's node "/<device>/system/properties/timebase" (seconds per tick)
 * instead; "/vq/clockbase" gives the data server's ticks per second. */
VQ_API_EXPORT double vqAPISecondsTimeStamp(uint64_t timeStamp);

/* Discovery of devices on the local networks. Texts handed out through
 * char** outputs are owned by the handle, and all go at vqAPIDestroy:
 * - the id of vqAPIDiscoveryFind stays valid until the next
 *   vqAPIDiscoveryFind on the handle (a failed one included), whatever
 *   find-alls come between;
 * - the JSON of vqAPIDiscoveryGet and the texts of vqAPIDiscoveryGetValueS
 *   stay valid until the next vqAPIDiscoveryFind or vqAPIDiscoveryFindAll
 *   on the handle (one that gives 0x8010 included): each lets go of every
 *   such text handed out before, so what they hold stays bounded over any
 *   number of scans, and a text read after a find-all is that find-all's
 *   value. Between two of these calls they are remembered per device (and
 *   property); a failed request remembers nothing.
 * Any of these texts may be passed back to a discovery call (a find of the
 * found id or of a deviceid or serveraddress text, DiscoveryforLV of a
 * found id): each call reads its text arguments before it lets any text
 * go, and gives what a copy of the text gives. The find, get and
 * get-string calls give 0x801F for an invalid handle; find-all and
 * get-integer give 0x800C. Each call sets the handle's last error (empty on
 * success). A device id answers with the record of the latest
 * vqAPIDiscoveryFindAll on this handle when it lists the id and came after
 * the id's latest find, else with the record of that find, kept for the
 * latest 4096 distinct ids the finds returned (finding one id again and
 * again keeps it and evicts nothing), also when a find-all lists the id
 * and a later one misses it. Any other id gives 0x801B "Device not
 * found."; a property
 * name not listed below 0x800E "Property '<name>' of type Integer not
 * found." (String for the text properties). */
/* The ids of all discovered devices, separated by "\n", NUL-terminated and
 * zero-filled to the buffer's end; 0x8010 and the buffer untouched when they
 * and their zero do not fit (the last error tells of the discovery only).
 * The scan runs in full either way: its records replace those of the last
 * find-all, and the JSON and property texts handed out before go, also with
 * 0x8010.
 * Only ids that an answer announced are listed. A device takes the address
 * of the data server it is connected to where that server's own answer says
 * so; any other keeps the address its record gives where that is an IP
 * address or a host name as RFC 1123 writes it (labels of 1 to 63 letters,
 * digits and hyphens, no hyphen at either end, joined by dots, at most 253
 * characters, the last label not all digits) and no device id
 * ("kpgen-dev8123.local" is one, "dev8123.local" and "kpgen-dev8123" are
 * not); an empty or any other text gives way to the address its answer came
 * from. An answer's origin is that address only when it is an IP address;
 * any other origin is not used and the answer's sender is. */
VQ_API_EXPORT VQResult_enum vqAPIDiscoveryFindAll(VQConnectionProxy* conn, char* deviceIds, uint32_t bufferSize);
/* Resolves a serial, host name or IP address (with port) to a device id. A
 * serial takes a scan, and its record the address of the data server that
 * lists the device (the one it is connected to where that server's own
 * answer says so), whatever address the record names; a host name or an IP
 * address is taken as given, without a scan. A port written with the
 * address stays the record's serverport, also when the scan lists the
 * device ("dev8123:8010" gives 8010); without one the port its data server
 * announced is taken. A serial that no answer announces still gives its id,
 * with a record guessed from the address (serveraddress "127.0.0.1", or
 * "nk-dev<serial>" in the NK serial range; serverport the written port,
 * else 8004, 8005 in the TQ2 serial range; devicetype empty). The property
 * discoverable is 1 only for a device an answer announced: it tells a found
 * device from a guessed one (a host name or IP address, found without a
 * scan, gives 0 too). */
VQ_API_EXPORT VQResult_enum vqAPIDiscoveryFind(VQConnectionProxy* conn, const char* deviceAddress,
                                               const char** deviceId);
/* Every discovery property of a device found on this handle, as JSON. */
VQ_API_EXPORT VQResult_enum vqAPIDiscoveryGet(VQConnectionProxy* conn, const char* deviceId, const char** propsJson);
/* Integer properties: timestamp, serverport, apilevel, discoverable,
 * available, statusflags, minclientrev, firmwarerev, minserverrev. */
VQ_API_EXPORT VQResult_enum vqAPIDiscoveryGetValueI(VQConnectionProxy* conn, const char* deviceId, const char* propName,
                                                    int64_t* value);
/* Text properties: deviceid, devicetype, serveraddress, interfaces,
 * connected, owner, status, options, serverversion. */
VQ_API_EXPORT VQResult_enum vqAPIDiscoveryGetValueS(VQConnectionProxy* conn, const char* deviceId, const char* propName,
                                                    const char** value);

/* Version text "MM.mm" of the library (owned by the library, valid while
 * it is loaded). */
VQ_API_EXPORT VQResult_enum vqAPIGetVersion(const char** version);
/* 40 lowercase hexadecimal characters identifying the source revision
 * (owned by the library, valid while it is loaded). */
VQ_API_EXPORT VQResult_enum vqAPIGetCommitHash(const char** commitHash);
/* Packed revision number of the library (major, minor, build). */
VQ_API_EXPORT VQResult_enum vqAPIGetRevision(uint32_t* revision);
/* The implementation names a connect accepts ("vqAPI_Core"), zero-terminated
 * and zero-filled to the buffer's end; 0x8010 when they do not fit. */
VQ_API_EXPORT VQResult_enum vqAPIListImplementations(char* implementations, uint32_t bufferSize);

/* Starts the library's log (file prefix "vqAPI") and sets the lowest severity
 * written: 0 trace, 1 debug, 2 info, 3 status, 4 warning, 5 error, 6 fatal.
 * Nothing is logged before the first call. Records go to standard error and
 * to files "vqAPI_<date>_<number>.log" in a folder: the first call of a
 * process takes "/tmp/vqAPILog_" followed by the environment variable USER
 * ("/tmp/vqAPILog" without it), made private to the user, and prints "Will
 * log to directory '<folder>'" on standard output; a folder there that is a
 * symbolic link, is owned by another user or cannot be made gives way to
 * "vqAPILog" in the working directory (no file when that fails too). Later
 * calls keep the folder. No call chooses it: USER, set before the first
 * call, names it. */
VQ_API_EXPORT void vqAPISetDebugLevel(int32_t severity);
/* Writes one message to the library's log at the given severity. */
VQ_API_EXPORT void vqAPIWriteDebugLog(int32_t severity, const char* message);

/* Loads a memory-image text file (hexadecimal bytes, "@" address items,
 * comments) into buffer, which is cleared first. bytesUsed (may be null)
 * receives one past the highest offset written. 0x8011 the file cannot be
 * read, 0x800E a character the format does not allow, 0x8010 a byte outside
 * the buffer. */
VQ_API_EXPORT VQResult_enum ReadMEMFile(const char* filename, uint8_t* buffer, uint32_t bufferSize, int32_t* bytesUsed);

/* ---- Measurement modules -------------------------------------------------
 * A module is created by name on a connected handle and named afterwards by
 * its module handle, a number the library hands out once and never again in
 * the life of the process (0 is never a handle). The handle stays valid
 * until vqAPIModClear, vqAPIDisconnect, a new connect or vqAPIDestroy; a call
 * with a handle that is no longer valid fails with 0x8000 "No module found
 * for the handle specified." (a parameter write: "Illegal module handle
 * encountered in attempt to set parameter '<path>'.") and never reaches
 * another module. After a connect that failed the connection handle has no
 * connection, and every module call gives 0x800C instead. Each module
 * has its own session to the data server. A failure of a module's own thread
 * is reported once, by the next module call of the same connection (the
 * rule is below), and the module's next execute starts it again. Only the
 * loss of the module's session (the data server went away) is kept: from
 * then on every call of that module that needs its thread (commands, execute
 * included, state queries, sets, reads and saves) fails with the failure's
 * code and a text naming the module and the lost connection, also when the
 * module's own handling of the request that met the loss went on; a refused
 * save also sets its save/error and sets save/save to -1. Parameter reads
 * and listings still answer. */

/* Copy of a result chunk's bookkeeping (184 bytes). */
typedef struct VQChunkHeader {
  uint64_t systemtime;
  uint64_t createdtimestamp;
  uint64_t changedtimestamp;
  uint32_t flags;
  uint32_t moduleFlags;
  uint32_t status;
  uint32_t reserved0;
  uint64_t chunksizebytes;
  uint64_t triggernumber;
  char name[32]; /* at most 31 characters, always NUL-terminated */
  uint32_t groupindex;
  uint32_t color;
  uint32_t activerow;
  uint32_t gridrows;
  uint32_t gridcols;
  uint32_t gridmode;
  uint32_t gridoperation;
  uint32_t griddirection;
  uint32_t gridrepetitions;
  uint32_t reserved1;
  double gridcoldelta;
  double gridcoloffset;
  double gridrowdelta;
  double gridrowoffset;
  double bandwidth;
  double center;
  double nenbw;
} VQChunkHeader;

/* Offset of the payload inside a VQModuleEvent block. */
#define VQ_MODULE_EVENT_HEADER_SIZE 472

/* One chunk of a module result, in a block of allocatedSize bytes that the
 * module owns. Bytes 16 to 287 read like the head of a VQEvent. header
 * points at chunkHeader, value at the payload (block + 472), where count
 * records of the valueType's layout follow (docs/README.md gives each
 * layout; docs/modules/ what each module's results hold). path is zero-padded; a path of
 * 256 characters or more fills it without a terminating zero. Release the
 * block with vqAPIModEventDeallocate of the same module, or leave it to the
 * module's removal. */
typedef struct VQModuleEvent {
  uint64_t allocatedSize;
  VQChunkHeader* header;
  uint32_t valueType;
  uint32_t count;
  char path[VQ_EVENT_PATH_SIZE];
  void* value;
  VQChunkHeader chunkHeader;
} VQModuleEvent;

/* Creates a module of the named type with its own server session and
 * starts its thread; *handle receives its handle. The names (case-sensitive):
 * "sweep", "zoomFFT", "record" (also "trigger"), "pllAdvisor", "pidAdvisor",
 * "deviceSettings", "precompensationAdvisor", "saveEngine", "awgModule",
 * "impedanceModule", "multiDeviceSyncModule", "scopeModule",
 * "dataAcquisitionModule" and "quantumAnalyzerModule"; docs/modules/ has a
 * page for each with its parameters and results.
 * 0x4003 for an unknown name (its last-error text ends in "Path
 * '<name>'."); 0x800C without a connection; a type that this build lacks
 * gives 0x8000. *handle is written on success only. */
VQ_API_EXPORT VQResult_enum vqAPIModCreate(VQConnectionProxy* conn, uint64_t* handle, const char* moduleName);
/* Bounds of the module calls, whatever the module's thread is doing (a
 * write or a command that waits on a stalled server): a parameter write only
 * queues the value and never waits for the module (but for a sweeper's
 * first device write, below). Every get, read, subscribe, execute and finish
 * first waits at most 5 s for the queued writes to be applied, then fails
 * with 0x8000 "Timeout during set in <module> module." (never a value that a
 * queued write may still change).
 * Execute, finish, and the subscribe and unsubscribe of device nodes wait
 * at most 5 s more for the module thread to carry them out, then fail with
 * 0x8000 "Timeout during <command> in <module> module."; the command stays
 * posted, and its later failure is logged. A read of results waits at most
 * 8 s (a scope module 5 s) for the module thread to hand them over. A
 * sweeper's first device write (or grid-node write naming a device, or
 * device subscribe) makes its measurement part, which asks the server for
 * the device types: that call waits for those requests, each with its own
 * bound (15 s, 20 s through an orchestrator), and fails with their time-out
 * (0x800D). Its later device writes are queued as any other write; the
 * module thread asks the server when it applies them.
 *
 * Failures of the threads of a connection's modules (a step that failed,
 * memory that ran out on one, a thread whose start was refused, a lost
 * session) wait in one queue of the connection, whichever module they belong
 * to, until a module call takes them. Every module call but vqAPIModCreate
 * returns the oldest of them, one per call, before it does anything: it has
 * then carried out no command and written no output, and the same call made
 * again does its work. The parameter writes are the exception: they set
 * their value first, and then return the oldest failure. A failure that a
 * module thread meets after a call has returned waits for the next call (an
 * execute or a read whose module thread ends while it waits returns that
 * failure in place of its own). vqAPIDisconnect logs the oldest failure and
 * takes no more; a connect drops what is queued.
 *
 * Parameter writes. A text written to a parameter may hold at most 65536
 * bytes (UTF-8 bytes for wide texts; surrogates and values above U+10FFFF
 * are dropped); a longer one gives 0x8010 with a last-error text saying so,
 * and nothing is set. The bytes of vqAPIModSetByteArray become the text
 * whole, whatever their length. */
VQ_API_EXPORT VQResult_enum vqAPIModSetDoubleData(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                  double value);
VQ_API_EXPORT VQResult_enum vqAPIModSetIntegerData(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                   int64_t value);
VQ_API_EXPORT VQResult_enum vqAPIModSetByteArray(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                 const uint8_t* bytes, uint32_t length);
VQ_API_EXPORT VQResult_enum vqAPIModSetString(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                              const char* value);
VQ_API_EXPORT VQResult_enum vqAPIModSetStringUnicode(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                     const wchar_t* value);
/* count elements of a VQVectorElementType_enum type; 0x8000 for a type
 * above 8. */
VQ_API_EXPORT VQResult_enum vqAPIModSetVector(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                              const void* vectorPtr, int32_t elementType, uint32_t numElements);
VQ_API_EXPORT VQResult_enum vqAPIModGetInteger(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                               int64_t* value);
VQ_API_EXPORT VQResult_enum vqAPIModGetDouble(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                              double* value);
/* *length receives the text length plus one whenever the module's text was
 * read; 0x8010 and nothing copied when bufferSize is smaller. Texts read
 * have no length limit. */
VQ_API_EXPORT VQResult_enum vqAPIModGetString(VQConnectionProxy* conn, uint64_t handle, const char* path, char* buffer,
                                              int32_t* length, uint32_t bufferSize);
/* The same in wide characters (length and bufferSize count them). */
VQ_API_EXPORT VQResult_enum vqAPIModGetStringUnicode(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                     wchar_t* buffer, int32_t* length, uint32_t bufferSize);
/* *bufferSize is the room at buffer in bytes. Once the vector was read,
 * *elementType is written first; then, when its bytes exceed *bufferSize:
 * 0x8010 with a last-error text, *bufferSize := the byte count,
 * *numElements := 0, nothing copied; otherwise the bytes are copied,
 * *numElements := the element count and *bufferSize keeps the caller's
 * value (the bytes copied are *numElements times the element size). A call
 * that fails without reading the vector writes none of the outputs,
 * *elementType included. */
VQ_API_EXPORT VQResult_enum vqAPIModGetVector(VQConnectionProxy* conn, uint64_t handle, const char* path, void* buffer,
                                              uint32_t* bufferSize, int32_t* elementType, uint32_t* numElements);
VQ_API_EXPORT VQResult_enum vqAPIModSubscribe(VQConnectionProxy* conn, uint64_t handle, const char* path);
VQ_API_EXPORT VQResult_enum vqAPIModUnSubscribe(VQConnectionProxy* conn, uint64_t handle, const char* path);
VQ_API_EXPORT VQResult_enum vqAPIModSave(VQConnectionProxy* conn, uint64_t handle, const char* fileName);
/* Starts the module thread again when it was told to finish (a failure that
 * is no lost session ended it), then executes. */
VQ_API_EXPORT VQResult_enum vqAPIModExecute(VQConnectionProxy* conn, uint64_t handle);
VQ_API_EXPORT VQResult_enum vqAPIModTrigger(VQConnectionProxy* conn, uint64_t handle);
VQ_API_EXPORT VQResult_enum vqAPIModFinish(VQConnectionProxy* conn, uint64_t handle);
/* *finished := 1 or 0. */
VQ_API_EXPORT VQResult_enum vqAPIModFinished(VQConnectionProxy* conn, uint64_t handle, int64_t* finished);
VQ_API_EXPORT VQResult_enum vqAPIModProgress(VQConnectionProxy* conn, uint64_t handle, double* progress);
/* Stops and removes the module; its handle and its event records are invalid
 * afterwards. */
VQ_API_EXPORT VQResult_enum vqAPIModClear(VQConnectionProxy* conn, uint64_t handle);
/* Collects the results (empty path) or the named parameters for walking with
 * vqAPIModNextNode. */
VQ_API_EXPORT VQResult_enum vqAPIModRead(VQConnectionProxy* conn, uint64_t handle, const char* path);
/* Selects the next entry of the last read: its path (truncated to
 * bufferSize - 1 and NUL-terminated; 0x8010 when truncated), value type and
 * chunk count. 0x4003 once the entries are exhausted. */
VQ_API_EXPORT VQResult_enum vqAPIModNextNode(VQConnectionProxy* conn, uint64_t handle, char* path, uint32_t bufferSize,
                                             uint32_t* valueType, uint64_t* chunks);
/* Converts chunk chunkIndex (0 is the oldest) of the selected entry into a
 * record. *event is null or a record of the same module, which is reused
 * when it is large enough and replaced otherwise: the old record is then
 * given back (it is gone, as after vqAPIModEventDeallocate) and *event
 * holds the new one. A record of another module, or one already given
 * back, is refused with 0x8002 and a last error that says so; *event and
 * the record stay as they were. A record stays valid until it is given
 * back, replaced, or its module is removed. A vector entry (value
 * type 67 from vqAPIModNextNode) and a device vector entry (reported as 0)
 * are not converted: the call returns 0 and leaves *event as it was (a
 * record passed in keeps its earlier content); a vector parameter is read
 * whole with vqAPIModGetVector. */
VQ_API_EXPORT VQResult_enum vqAPIModGetChunk(VQConnectionProxy* conn, uint64_t handle, uint64_t chunkIndex,
                                             VQModuleEvent** event);
/* Gives a record back; 0x8000 "Attempt to free untracked memory." for a
 * pointer that the module does not hold (a second release included). */
VQ_API_EXPORT VQResult_enum vqAPIModEventDeallocate(VQConnectionProxy* conn, uint64_t handle, VQModuleEvent* event);
/* Parameter paths below path, joined with '\n', or their JSON description;
 * the text and zeros to the buffer's end, 0x8010 when it does not fit.
 * vqAPIModListNodes reads only VQ_LIST_NODES_RECURSIVE of flags;
 * vqAPIModListNodesJSON always lists recursively. */
VQ_API_EXPORT VQResult_enum vqAPIModListNodes(VQConnectionProxy* conn, uint64_t handle, const char* path, char* nodes,
                                              uint32_t bufferSize, uint32_t flags);
VQ_API_EXPORT VQResult_enum vqAPIModListNodesJSON(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                  char* nodes, uint32_t bufferSize, uint32_t flags);

/* The outcome of one sequencer compilation: the ELF image and a
 * zero-terminated JSON text with the compiler's messages. The record owns
 * both buffers; release it with vqAPIDeallocateCompileResult. A record
 * passed to another vqAPICompileZarmo lets the buffers of its earlier
 * compilation go (elfData and extraInfo then point to new buffers): a
 * pointer into them lives until the record's next compilation or its
 * release. */
typedef struct VQCompileResult {
  uint8_t* elfData; /* the ELF image, or null */
  uint32_t elfSize; /* bytes at elfData; 0 when there is no image */
  char* extraInfo;  /* JSON text, or null */
} VQCompileResult;

/* A zeroed result record; null when memory is exhausted. */
VQ_API_EXPORT VQCompileResult* vqAPIAllocateCompileResult(void);
/* Releases the record and its buffers; a null record is ignored. */
VQ_API_EXPORT void vqAPIDeallocateCompileResult(VQCompileResult* result);
/* Compiles a Zarmo program for AWG core awgIndex of a device of the given
 * type and options (one per line; may be null), without a server. kwargs (may
 * be null: "{}") is a JSON object with the optional keys "sequencer",
 * "samplerate", "filename", "wavepath" and "waveforms". On success the record
 * holds the image and {"messages":...,"maxelfsize":...}; on a failure with a
 * message it holds no image and {"messages":"Error: <message>"}. 0x801F for
 * a null source, device type or record (record untouched) and for invalid
 * keyword arguments; 0x8000 when the compilation fails. */
VQ_API_EXPORT VQResult_enum vqAPICompileZarmo(const char* sourceCode, const char* deviceType, const char* deviceOptions,
                                              uint32_t awgIndex, const char* kwargs, VQCompileResult* result);

#ifdef __cplusplus
}
#endif

#endif /* VQAPI_H */
