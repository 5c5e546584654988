// The one door to the sequencer compiler: one facade per AWG core program.
// It owns the device constants, the wave table, the compiler with its
// built-in and waveform functions, and the assembler; loads waveform files,
// compiles a source, writes the ELF image and formats the messages. Used by
// one thread at a time; every failure is an exception.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "modules/awg/kinds/AWGCompilerConfig.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/CompileCancelCallback.hpp"

namespace vantrel {

class AwgCompiler {
 public:
  // `config` is kept by reference and must outlive the facade. An unknown
  // kind raises "Instantiated compiler for unsupported device type".
  explicit AwgCompiler(const AWGCompilerConfig& config);
  ~AwgCompiler();
  AwgCompiler(const AwgCompiler&) = delete;
  AwgCompiler& operator=(const AwgCompiler&) = delete;

  // Replaces the cancel query of the waveform loading and the compiler.
  void setCancelCallback(std::weak_ptr<CompileCancelCallback> callback);
  // Registers the waveform files of the names (files or directories walked
  // recursively, the cache directory left out): ".csv"/".txt" files are
  // parsed on first use, ".bin"/".wave" files read now. Missing names are
  // warned about on the standard error stream. VQAWGCompilerException 221
  // for a raw file that cannot be opened.
  void loadWaveforms(const std::vector<std::string>& names);
  // Compiles the file's text (message 110 when it does not exist).
  void compileFile(const std::string& path);
  // Compiles the source. VQAWGCompilerException for a FIFO mode the device
  // does not have (212, 213), for a failed compilation (the compiler's text)
  // and for a program or waveform count beyond the device's limits.
  void compileString(const std::string& source);
  // The ELF image of the last successful compilation into the stream;
  // nothing after a failed parse. `name` is the destination it is meant for.
  void writeElfToBuffer(std::ostream& out, const std::string& name);
  // The same image as the whole new content of the file at path (written
  // beside it and renamed over it); a failed write, flush or close throws
  // FileWriteError naming the file and the reason and keeps the old file.
  void writeElfFile(const std::string& path);
  // Every message of the last compilation, one line each, then the
  // assembler's.
  std::string messages() const;

  // The assembly listing of the last successful compilation.
  const std::string& listing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Compiler Error", "Warning" or "Info", " (line: N): " for a line above 0
// (else ": "), then the text.
std::string formatCompilerMessage(std::int32_t kind, std::int32_t line, const std::string& text);

}  // namespace vantrel
