// The caller's cancel query, asked on the compiling thread after parsing, once
// per evaluated node, by the random waveform functions and by allocation. It
// may also raise its own interrupt, which passes through the compiler
// unchanged. (A connection's transfers have a cancel callback of their own,
// ClientConnection's CancelCallback; the two never meet.)
#pragma once

namespace vantrel {

class CompileCancelCallback {
 public:
  virtual ~CompileCancelCallback() = default;
  // True when the compilation is to stop.
  virtual bool cancel() = 0;
};

}  // namespace vantrel
