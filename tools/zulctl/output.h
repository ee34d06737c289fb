// SPDX-License-Identifier: Apache-2.0
//
// Output files of zulctl. A record is staged in full (written and synced
// into a file without a name in OUT's folder) before it is published under
// OUT, so an interrupted or failed command leaves neither a partial OUT nor
// a stray copy of a secret; a command with two outputs stages both before
// it publishes either.

#ifndef ZUL_TOOLS_ZULCTL_OUTPUT_H_
#define ZUL_TOOLS_ZULCTL_OUTPUT_H_

#include <stddef.h>

#include <memory>
#include <string>

#include "secret.h"
#include "zulctl.h"

namespace zulctl {

class Output {
 public:
  // |path| "-" is standard output (a terminal is refused for a |secret|
  // unless --show-secret). Any other |path| that exists must be a regular
  // file, and is replaced only with --force or when |replace| (a command
  // that replaces its input in place). Fails (Error) when |path| is
  // refused or its folder cannot take a file.
  Output(const std::string& path, const Common& common, bool secret,
         bool replace = false);
  ~Output();  // discards what was staged unless it was published
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Stages the |size| bytes at |record| (as hex text with --hex) and syncs
  // them to the file system. Fails on any write error (a full disk).
  void stage(const void* record, size_t size);
  // Publishes the staged bytes under the path; fails (nothing published)
  // when that is not possible.
  void publish();

  bool is_stdout() const { return stdout_; }
  const std::string& path() const { return path_; }

 private:
  void open_staging();
  void publish_file();
  void publish_named();
  void publish_unnamed();

  std::string path_;
  bool stdout_ = false;
  bool replace_ = false;
  int fd_ = -1;
  int slot_ = -1;      // the signal-cleanup slot of a named staging file
  std::string named_;  // the staging file's name where it has one
  std::unique_ptr<SecretBytes> held_;  // bytes for standard output
  bool hex_ = false;
  bool published_ = false;
};

// True once an Output of the running command is standard output: its
// reports then go to stderr. reset_record_on_stdout() starts a command.
bool record_on_stdout();
void reset_record_on_stdout();

// The hex text of |len| bytes at |p| with a final newline, in a buffer
// that is wiped.
std::unique_ptr<SecretBytes> hex_line(const unsigned char* p, size_t len);

// Writes |len| bytes at |p| to standard output; fails on a write error.
void write_stdout(const unsigned char* p, size_t len);

// Flushes standard output, keeping the reason of a first failure for
// close_stdout.
void flush_stdout();

// Fails unless standard output, flushed and closed, took everything
// written to it. Called once before zulctl exits.
bool close_stdout(std::string* error);

// Makes sure descriptors 0, 1 and 2 are open, so that no file zulctl opens
// takes their place; one found closed is held by a descriptor that fails
// every read and write.
void hold_standard_descriptors();

// Stages |rec| for |out|, publishes and reports it.
template <typename Record>
void write_one(Output* out, const Record& rec, Kind kind,
               const Common& common) {
  out->stage(&rec, sizeof rec);
  out->publish();
  report_written(common, out->path(), &rec, kind);
}

}  // namespace zulctl

#endif  // ZUL_TOOLS_ZULCTL_OUTPUT_H_
