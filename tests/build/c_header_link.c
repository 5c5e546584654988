/* Built as C99 against the public header and linked to libvqLV64.so only. */
#include <stdio.h>
#include <string.h>

#include "vqAPI.h"

/* Record sizes as C sees them (C99 has no static assertion: a negative
 * array size fails the build). */
typedef char demod_sample_is_64_bytes[sizeof(VQDemodSample) == 64 ? 1 : -1];
typedef char dio_sample_is_16_bytes[sizeof(VQDIOSample) == 16 ? 1 : -1];
typedef char auxin_sample_is_24_bytes[sizeof(VQAuxInSample) == 24 ? 1 : -1];
/* The named result codes carry the numbers the C API returns. */
typedef char result_names_are_the_codes[VQ_RESULT_SUCCESS == 0 && VQ_RESULT_WARNING == 0x4000 &&
                                                VQ_RESULT_CONNECTION_INVALID == 0x800C &&
                                                VQ_RESULT_BUFFER_TOO_SMALL == 0x8010 &&
                                                VQ_RESULT_INVALID_ARGUMENT == 0x801F && VQ_RESULT_DEVICE_BUSY == 0x9015
                                            ? 1
                                            : -1];
/* C leaves the size of an enum to the compiler, so a build with short enums would disagree with
   the library about these arguments and fails here instead. */
typedef char enums_are_32_bits[sizeof(VQAPIVersion_enum) == 4 && sizeof(VQVectorElementType_enum) == 4 ? 1 : -1];

/* Each check prints its reason and returns 1 at once, so status 0 means that every call below
   linked and answered as expected. */
int main(void) {
  const char* version = NULL;
  uint32_t revision = 0;
  /* The comparison runs only after a successful call, so strcmp never sees the initial NULL of a
     failed one. */
  if (vqAPIGetVersion(&version) != 0 || strcmp(version, "23.02") != 0) {
    fprintf(stderr, "unexpected version\n");
    return 1;
  }
  /* The decimal digits repeat the version: 230241338 splits into 23, 02 and the build 41338. */
  if (vqAPIGetRevision(&revision) != 0 || revision != 230241338u) {
    fprintf(stderr, "unexpected revision %u\n", (unsigned)revision);
    return 1;
  }
  {
    VQConnectionProxy* conn = NULL;
    const char* text = NULL;
    uint32_t base = 0;
    char buffer[32];
    if (vqAPIInit(&conn) != 0 || conn == NULL) {
      fprintf(stderr, "vqAPIInit failed\n");
      return 1;
    }
    /* A fresh handle has no failure to report, so its text must be empty rather than left
       unwritten. */
    if (vqAPIGetLastError(conn, buffer, sizeof buffer) != 0 || buffer[0] != '\0') {
      fprintf(stderr, "unexpected last error\n");
      return 1;
    }
    {
      /* Node calls of a handle that never connected. */
      double value = 0.0;
      int32_t level = 0;
      wchar_t wide[4];
      uint32_t length = 0;
      const uint16_t wave[2] = {1, 2};
      /* 0x800C is VQ_RESULT_CONNECTION_INVALID. The chain stops at the first call that returns
         anything else, so the message does not tell which one it was. Disconnecting a handle that
         never connected counts as such an error too, and so does connecting with the
         implementation name "other"; the list checked further down holds only vqAPI_Core. */
      if (vqAPIGetValueD(conn, "/dev1234/oscs/0/freq", &value) != 0x800C ||
          vqAPIGetValueStringUnicode(conn, "/dev1234/system/label", wide, &length, 4) != 0x800C ||
          vqAPISetVector(conn, "/dev1234/awgs/0/waveform/waves/0", wave, VQ_VECTOR_ELEMENT_TYPE_UINT16, 2) != 0x800C ||
          vqAPIGetConnectionAPILevel(conn, &level) != 0x800C || vqAPIDisconnect(conn) != 0x800C ||
          vqAPIConnectEx(conn, "127.0.0.1", 8004, VQ_API_LEVEL_6, "other") != 0x800C) {
        fprintf(stderr, "unexpected result of a node call without connection\n");
        return 1;
      }
    }
    /* The failed calls above must not keep the handle from being destroyed. It is not used after
       this point. */
    if (vqAPIDestroy(conn) != 0) {
      fprintf(stderr, "vqAPIDestroy failed\n");
      return 1;
    }
    /* Needs no handle, so it works after the destroy. Besides the text it yields the base of the
       code's range, 0x8000 for 0x8020. */
    if (vqAPIGetError(0x8020, &text, &base) != 0 || strcmp(text, "Attempt to get a write-only node") != 0 ||
        base != 0x8000) {
      fprintf(stderr, "unexpected error text\n");
      return 1;
    }
    /* The 32 bytes of the reused buffer hold the ten characters of the name and its terminator. */
    if (vqAPIListImplementations(buffer, sizeof buffer) != 0 || strcmp(buffer, "vqAPI_Core") != 0) {
      fprintf(stderr, "unexpected implementation list\n");
      return 1;
    }
    /* A file that cannot be found must give a result code, also when the last pointer is NULL. */
    if (ReadMEMFile("/nonexistent/file.mem", (uint8_t*)buffer, sizeof buffer, NULL) != 0x8011) {
      fprintf(stderr, "unexpected ReadMEMFile result\n");
      return 1;
    }
    /* There is no result to check; the call shows that the function links from C and can be called
       without a live handle. */
    vqAPIWriteDebugLog(0, "from C");
  }
  return 0;
}
