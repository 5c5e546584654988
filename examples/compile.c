/* Compiles a Zarmo program for one AWG core through the exported compile
 * call and writes the ELF image:
 *   vq-compile <source.zarmo> <device type> <output.elf> [keyword JSON]
 * The compiler's messages go to the standard error stream. */
#include <stdio.h>
#include <stdlib.h>

#include "vqAPI.h"

static char* readFile(const char* path) {
  FILE* file = fopen(path, "rb");
  char* text = NULL;
  long size = 0;
  if (file == NULL) return NULL;
  if (fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
    text = (char*)malloc((size_t)size + 1);
    if (text != NULL) {
      if (fread(text, 1, (size_t)size, file) != (size_t)size) {
        free(text);
        text = NULL;
      } else {
        text[size] = '\0';
      }
    }
  }
  fclose(file);
  return text;
}

int main(int argc, char** argv) {
  char* source = NULL;
  VQCompileResult* result = NULL;
  VQResult_enum code = 0;
  FILE* out = NULL;
  int status = 1;
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: %s <source.zarmo> <device type> <output.elf> [keyword JSON]\n", argv[0]);
    return 2;
  }
  source = readFile(argv[1]);
  if (source == NULL) {
    fprintf(stderr, "vq-compile: cannot read %s\n", argv[1]);
    return 1;
  }
  result = vqAPIAllocateCompileResult();
  if (result == NULL) {
    free(source);
    return 1;
  }
  code = vqAPICompileZarmo(source, argv[2], "", 0, argc == 5 ? argv[4] : "{}", result);
  if (result->extraInfo != NULL) fprintf(stderr, "%s\n", result->extraInfo);
  if (code != 0) {
    fprintf(stderr, "vq-compile: compilation failed (0x%04x)\n", (unsigned)code);
  } else if ((out = fopen(argv[3], "wb")) == NULL ||
             fwrite(result->elfData, 1, result->elfSize, out) != result->elfSize) {
    fprintf(stderr, "vq-compile: cannot write %s\n", argv[3]);
  } else {
    printf("vq-compile: %s -> %s (%u bytes)\n", argv[1], argv[3], (unsigned)result->elfSize);
    status = 0;
  }
  if (out != NULL && fclose(out) != 0) status = 1;
  vqAPIDeallocateCompileResult(result);
  free(source);
  return status;
}
