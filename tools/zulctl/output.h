// SPDX-License-Identifier: Apache-2.0
//
// Output files of zulctl. OUT's folder is opened once, and every later step
// (the check of what is there, staging, publishing) is taken relative to
// that descriptor, so no later lookup of the path can land elsewhere. A
// record is staged in full (written and synced into a file without a name
// in that folder) before it is published under OUT's name, so an
// interrupted or failed command leaves neither a partial OUT nor a stray
// copy of a secret; a command with two outputs stages both before it
// publishes either.

#ifndef ZUL_TOOLS_ZULCTL_OUTPUT_H_
#define ZUL_TOOLS_ZULCTL_OUTPUT_H_

#include <stddef.h>
#include <sys/types.h>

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
  // when that is not possible, or when the report of what was written
  // could not be written (standard output closed; not with --quiet).
  void publish();

  bool is_stdout() const { return stdout_; }
  const std::string& path() const { return path_; }

  // True when this output and |other| are one: the same folder (device and
  // inode) and the same name, or names that differ only in the case of
  // ASCII letters (one file where the file system folds case), or one
  // existing file under both.
  bool same_as(const Output& other) const;
  // Fails unless this output's name is still free of |published|, an
  // output just published: a file system that folds case beyond ASCII
  // can make two names one.
  void require_apart_from(const Output& published) const;

 private:
  void open_folder();
  void open_staging();
  void publish_file();
  void publish_named();
  void publish_unnamed();
  void replace_unnamed(const std::string& self);

  std::string path_;
  bool stdout_ = false;
  bool replace_ = false;
  bool quiet_ = false;
  int dir_ = -1;        // OUT's folder, opened once
  std::string folder_;  // OUT's folder as given
  std::string base_;    // OUT's name in that folder
  dev_t dir_dev_ = 0;   // the folder's identity
  ino_t dir_ino_ = 0;
  bool existed_ = false;  // OUT was there when checked: its identity
  dev_t old_dev_ = 0;
  ino_t old_ino_ = 0;
  int fd_ = -1;
  int slot_ = -1;      // the signal-cleanup slot of a named staging file
  std::string named_;  // the staging file's name in the folder, if named
  std::unique_ptr<SecretBytes> held_;  // bytes for standard output
  bool hex_ = false;
  bool published_ = false;
};

// Keeps secrets of this process out of core files and away from other
// processes of the same user (no core dump, not dumpable, not attachable).
// Called once before zulctl holds a secret.
void keep_secrets_in_process();

// True inside a batch: '-' is then refused as an input or an output.
void set_in_batch(bool in_batch);
bool in_batch();

// The files published by this process so far, for a report that cannot
// be written afterwards: "a.key, b.key".
std::string published_list();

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
