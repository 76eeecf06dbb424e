// save_file finds its file as the system's own walk does and honours the
// system's guards where each name is; it never writes in place for want of
// space.
#include <fcntl.h>
#include <poll.h>
#include <linux/keyctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "container_test_util.h"
#include "io/file/save.h"
#include "io/runtime.h"
#include "save_test_util.h"

namespace quilix::io {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The owner of the files planted in shared directories; the savers are root
// and kSaver.
constexpr uid_t kOther = 12345;
constexpr uid_t kSaver = 65534;

// Skips a test of the guard `setting` where it cannot run: other users'
// files, and the guards, are root's to make and set. The guard is on for
// the rest of the test, and the test's directory open to other users.
#define ONLY_AS_ROOT_WITH_GUARD(guard, setting)                                               \
  if (::geteuid() != 0) GTEST_SKIP() << "other users' files, and the guards, are root's to make"; \
  SystemGuard guard(setting, 1);                                                              \
  if (!guard.on()) GTEST_SKIP() << "fs." setting " cannot be set here";                        \
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0)

// Runs `body` as `saver`: root in this process, anyone else in a child
// process of that user's.
int saving_as(uid_t saver, const std::function<int()>& body) {
  if (saver == 0) return body();
  return as_user(saver, body);
}

// Runs `body` as `saver`, with `act` done by root when the save reaches the
// step `at`: in this process for root; for anyone else, in this process
// while the saving child waits for it.
int saving_as(uid_t saver, const std::string& at, const std::function<void()>& act,
              const std::function<int()>& body) {
  if (saver == 0) {
    AtSaveStep step(at, act);
    return body();
  }
  int ask[2], answer[2];
  if (::pipe(ask) != 0 || ::pipe(answer) != 0) return -1;
  const pid_t child = start_as_user(saver, [&] {
    AtSaveStep step(at, [&] {
      char c = 0;
      if (::write(ask[1], &c, 1) == 1) (void)::read(answer[0], &c, 1);
    });
    return body();
  });
  ::close(ask[1]);
  ::close(answer[0]);
  char c;
  if (::read(ask[0], &c, 1) == 1) {
    act();
    (void)::write(answer[1], &c, 1);
  }
  ::close(ask[0]);
  ::close(answer[1]);
  return exit_status_of(child);
}

// The guards the system applies to opening an existing file with O_CREAT in
// a sticky directory, for each kind of file, both levels, world- and
// group-writable directories, root and an ordinary user: save is refused
// exactly where open(path, "wb") by the same user at the same moment is,
// and writes nothing where it is refused.
TEST_F(SaveTest, TheGuardsOfSharedDirectoriesRefuseASaveWhereTheyRefuseAnOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "the guards can be set, and other users' files made, by root only";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  enum Kind { kRegular, kFifo, kDevice };
  const char* kinds[] = {"a file", "a FIFO", "a device"};
  struct Where {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
  } wheres[] = {
      {"world-writable sticky directory", 0, 0, 01777},
      {"group-writable sticky directory", 0, kSaver, 01770},
      {"sticky directory of the file's owner", kOther, kOther, 01777},
      {"plain shared directory", 0, 0, 0777},
  };
  int refusals = 0;
  for (const int level : {0, 1, 2}) {
    SystemGuard regular("protected_regular", level), fifos("protected_fifos", level);
    if (!regular.on() || !fifos.on()) GTEST_SKIP() << "the guards cannot be set here";
    for (const Where& w : wheres) {
      for (const Kind kind : {kRegular, kFifo, kDevice}) {
        for (const uid_t saver : {uid_t{0}, kSaver}) {
          SCOPED_TRACE(std::string(kinds[kind]) + " in a " + w.what + ", level " + std::to_string(level) + ", " +
                       (saver == 0 ? "root" : "an ordinary user"));
          const std::string shared = dir + "/shared", path = shared + "/ckpt.qlix";
          fs::remove_all(shared);
          ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
          if (kind == kRegular) must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
          if (kind == kFifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          }
          if (kind == kDevice) {
            ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
          }
          ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
          ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
          ASSERT_EQ(::chown(shared.c_str(), w.owner, w.group), 0);
          ASSERT_EQ(::chmod(shared.c_str(), w.mode), 0);
          const Bytes before = kind == kRegular ? slurp(path) : Bytes{};
          const bool refused_by_system = saving_as(saver, [&] { return open_verdict(path) == EACCES ? 1 : 0; }) == 1;
          refusals += refused_by_system;
          const int outcome = saving_as(saver, [&] {
            // A reader waits on the FIFO, so that nothing but the guard keeps
            // the save from writing into it.
            const int reader = kind == kFifo ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            auto r = save_file(path, std::vector<WriteItem>{b.member()}, {});
            Bytes received;
            if (reader >= 0) {
              uint8_t chunk[4096];
              for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) received.insert(received.end(), chunk, chunk + n);
              ::close(reader);
            }
            if (refused_by_system) {
              if (r.ok() || r.error().message() != permission_denied("create", path)) return 1;
              return received.empty() ? 0 : 2;
            }
            if (!r.ok()) {
              std::fprintf(stderr, "%s\n", r.error().message().c_str());
              return 3;
            }
            if (kind == kFifo) {
              auto items = read_file(received);
              return items.ok() && names_of(*items) == std::vector<std::string>{"b"} ? 0 : 4;
            }
            return 0;
          });
          EXPECT_EQ(outcome, 0) << "1: not refused as the system refuses it, 2: the FIFO received the save, "
                                   "3: refused where the system lets it, 4: the FIFO did not receive it";
          if (kind == kRegular && refused_by_system) {
            EXPECT_EQ(slurp(path), before);
          } else if (kind == kRegular) {
            EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
          }
          EXPECT_EQ(listing_of(shared), std::vector<std::string>{"ckpt.qlix"});
        }
      }
    }
  }
  // The table meets the guards, and the rule for devices that comes with
  // them, and not only their absence.
  EXPECT_GT(refusals, 10);
}

// A sticky directory, world-writable as /tmp is, owned by `owner`.
bool make_sticky(const std::string& path, uid_t owner = 0) { return make_directory(path, 01777, owner, owner); }

// A sticky, world-writable directory as /tmp is, where another user keeps
// its file `ckpt.qlix`, and that user's private directory, where it may
// move the file.
struct SharedDirectory {
  explicit SharedDirectory(const std::string& dir)
      : shared(dir + "/shared"), own(dir + "/own"), path(shared + "/ckpt.qlix"), away(own + "/ckpt.qlix") {
    EXPECT_TRUE(make_sticky(shared));
    EXPECT_EQ(::mkdir(own.c_str(), 0700), 0);
    EXPECT_EQ(::chown(own.c_str(), kOther, kOther), 0);
  }
  // The other user's file at `path`, which anyone may write, holding `t`.
  void plant(const OwnedTensor& t) const {
    (void)::unlink(path.c_str());
    (void)::unlink(away.c_str());
    must(save_file(path, std::vector<WriteItem>{t.member()}, {}));
    EXPECT_EQ(::chown(path.c_str(), kOther, kOther), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
  }
  std::string shared, own, path, away;
};

// Another user's file in a sticky, world-writable directory, which that user
// moves into a directory of its own while a save looks at the path: the
// save must never follow it there. Moved before the save walks the path,
// the name is free and the save creates its own file; moved after, the
// save's open of the name, to create it as open(path, "wb") does, makes
// the saver's own file there, which the save then replaces.
TEST_F(SaveTest, AFileItsOwnerMovesOutOfASharedDirectoryTakesNoSaveWithIt) {
  ONLY_AS_ROOT_WITH_GUARD(guard, "protected_regular");
  const SharedDirectory where(dir);
  const std::string &path = where.path, &moved = where.away, &own = where.own;
  for (const char* at : {"looked", "walked"}) {
    for (const uid_t saver : {uid_t{0}, kSaver}) {
      SCOPED_TRACE(std::string(at) + (saver == 0 ? ", root" : ", an ordinary user"));
      where.plant(a);
      const Bytes theirs = slurp(path);
      const ino_t inode = stat_of(path).st_ino;
      const auto move = [&] { EXPECT_EQ(::rename(path.c_str(), moved.c_str()), 0); };
      const int outcome = saving_as(saver, at, move, [&] {
        auto r = save_file(path, std::vector<WriteItem>{b.member()}, {});
        if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return r.ok() ? 0 : 1;
      });
      EXPECT_EQ(outcome, 0) << "1: no file of its own made";
      EXPECT_EQ(slurp(moved), theirs);
      EXPECT_EQ(stat_of(moved).st_ino, inode);
      EXPECT_EQ(listing_of(own), std::vector<std::string>{"ckpt.qlix"});
      const struct stat st = stat_of(path);
      EXPECT_EQ(st.st_uid, saver);
      EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
      EXPECT_EQ(listing_of(where.shared), std::vector<std::string>{"ckpt.qlix"});
    }
  }
}

// The same as a race: another user renames its file out of the shared
// directory and back as fast as it can while root and an ordinary user save
// to its name hundreds of times. No save may land in that user's file,
// wherever it is, nor give that user a file of the save's.
TEST_F(SaveTest, AnotherUserMovingItsFileInAndOutOfASharedDirectoryNeverReceivesASave) {
  ONLY_AS_ROOT_WITH_GUARD(guard, "protected_regular");
  const SharedDirectory where(dir);
  const std::string &path = where.path, &away = where.away, &shared = where.shared, &own = where.own;
  where.plant(a);
  const Bytes theirs = slurp(path);
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct stat their_file;
  ASSERT_EQ(::fstat(held, &their_file), 0);

  // The other user, moving its file out and back in until told to stop.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t mover = start_as_user(kOther, [&] {
    ::close(stop[1]);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    char c;
    // As long out as in, so that saves meet it in either place and on its
    // way.
    while (::read(stop[0], &c, 1) < 0) {
      (void)::rename(path.c_str(), away.c_str());
      ::usleep(50);
      (void)::rename(away.c_str(), path.c_str());
      ::usleep(50);
    }
    return 0;
  });
  ::close(stop[0]);
  for (int i = 0; i < 5000 && !fs::exists(away); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Each saver takes its own file away again after a save that made one,
  // so that the other user can bring its file back: in the sticky
  // directory none but root could take another's.
  const auto saves = [&](uid_t saver) {
    int leaked = 0, unexpected = 0, made = 0, refused = 0, gave_up = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (int i = 0; i < 400 || std::chrono::steady_clock::now() < until; ++i) {
      auto r = save_file(path, std::vector<WriteItem>{b.member()}, {});
      if (r.ok()) {
        ++made;
      } else if (r.error().message() == permission_denied("create", path)) {
        ++refused;
      } else if (r.error().message().find("in 64 tries") != std::string::npos) {
        ++gave_up;
      } else {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        ++unexpected;
      }
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      // A file of the other user's that is not its own file: one the save
      // gave it.
      if (st.st_uid == kOther && (st.st_dev != their_file.st_dev || st.st_ino != their_file.st_ino)) ++leaked;
      if (st.st_uid == saver) ::unlink(path.c_str());
    }
    std::fprintf(stderr, "saver %u: %d saves made a file, %d refused, %d gave up; %d files given away, %d unexpected errors\n",
                 saver, made, refused, gave_up, leaked, unexpected);
    return leaked ? 2 : unexpected ? 1 : 0;
  };
  const pid_t user = start_as_user(kSaver, [&] { return saves(kSaver); });
  const int by_root = saves(0);
  const int by_user = exit_status_of(user);
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  ::close(stop[1]);
  EXPECT_EQ(exit_status_of(mover), 0);

  EXPECT_EQ(by_root, 0) << "2: a file given to the other user, 1: an unexpected error";
  EXPECT_EQ(by_user, 0);
  // Its file, wherever it ended, holds what it held.
  EXPECT_EQ(read_all(held), theirs);
  struct stat after;
  ASSERT_EQ(::fstat(held, &after), 0);
  EXPECT_EQ(after.st_uid, kOther);
  EXPECT_EQ(after.st_nlink, 1u);
  ::close(held);
  for (const std::string& in : {shared, own}) {
    for (const std::string& name : listing_of(in)) {
      SCOPED_TRACE(in + "/" + name);
      EXPECT_EQ(name, "ckpt.qlix");
    }
  }
}

// In a sticky directory of another user's, that user puts something of its
// own, or a third user's file, in place of the saver's file just as the new
// one is to take the name: the rename is refused, and the old file, which
// no name leads to any more, must not be written in its stead. The save
// looks again and meets what the name leads to now as open(path, "wb")
// would: the owner's file is written, the third user's is refused.
TEST_F(SaveTest, ANameTakenAsTheNewFileIsPlacedHasTheSaveLookAgain) {
  ONLY_AS_ROOT_WITH_GUARD(guard, "protected_regular");
  const std::string shared = dir + "/shared", path = shared + "/ckpt.qlix", incoming = dir + "/incoming";
  ASSERT_TRUE(make_sticky(shared, kOther));
  struct Case {
    const char* what;
    uid_t owner;  // of the file put in place
    bool written;
  } cases[] = {
      {"the directory owner's file", kOther, true},
      {"a third user's file", 23456, false},
  };
  for (const Case& c : cases) {
    for (const char* at : {"named", "placing"}) {
      SCOPED_TRACE(std::string(c.what) + ", at " + at);
      fs::remove(path);
      fs::remove(incoming);
      must(save_file(incoming, std::vector<WriteItem>{a.member()}, {}));
      ASSERT_EQ(::chown(incoming.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(incoming.c_str(), 0666), 0);
      const Bytes theirs = slurp(incoming);
      const ino_t inode = stat_of(incoming).st_ino;
      must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
      ASSERT_EQ(::chown(path.c_str(), kSaver, kSaver), 0);
      const int outcome = saving_as(
          kSaver, at, [&] { EXPECT_EQ(::rename(incoming.c_str(), path.c_str()), 0); },
          [&] {
            auto r = save_file(path, std::vector<WriteItem>{b.member()}, {});
            if (c.written) return r.ok() ? 0 : 2;
            return !r.ok() && r.error().message() == permission_denied("create", path) ? 0 : 3;
          });
      EXPECT_EQ(outcome, 0) << "2: the owner's file was not written, 3: not refused";
      EXPECT_EQ(stat_of(path).st_ino, inode);
      if (c.written) {
        EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
      } else {
        EXPECT_EQ(slurp(path), theirs);
      }
      EXPECT_EQ(listing_of(shared), std::vector<std::string>{"ckpt.qlix"});
    }
  }
}

// A save waits on a FIFO of its own for a reader, in a sticky directory of
// another user's, when that user changes what the name leads to. The save
// goes on waiting on the FIFO it found, as an open(path, "wb") waiting there
// does: it never opens a third user's FIFO put in its place (whose reader
// would see a writer come and go), nor makes a file where the FIFO went.
// With no /proc to open the FIFO found again, the save opens its name only
// while it leads to that FIFO, and otherwise looks again: it is then
// refused, or finds nothing, as open(path, "wb") would.
TEST_F(SaveTest, ASaveWaitingOnAFifoNeverOpensOneRenamedInItsPlace) {
  ONLY_AS_ROOT_WITH_GUARD(guard, "protected_fifos");
  const std::string where = dir + "/shared", moved = dir + "/moved", path = where + "/pipe";
  const std::string theirs = dir + "/theirs";
  struct Case {
    const char* what;
    std::function<void()> act;
    std::string without_proc;  // what the save then says
  } cases[] = {
      {"a third user's FIFO renamed in its place", [&] { EXPECT_EQ(::rename(theirs.c_str(), path.c_str()), 0); },
       permission_denied("create", path)},
      {"its directory renamed away and the FIFO removed",
       [&] {
         EXPECT_EQ(::rename(where.c_str(), moved.c_str()), 0);
         EXPECT_EQ(::unlink((moved + "/pipe").c_str()), 0);
       },
       ContainerError::Io(IoError::from_errno(ENOENT, "create", path)).message()},
  };
  for (const Case& c : cases) {
    // 0: as it should be; 1: the save neither waited on nor was refused as
    // it should; 2: a writer came to the third user's FIFO; 3: a file was
    // made where the FIFO went.
    const auto waiting = [&](bool proc) {
      fs::remove_all(where);
      fs::remove_all(moved);
      fs::remove(theirs);
      if (!make_sticky(where, kOther) || ::mkfifo(path.c_str(), 0600) != 0 ||
          ::mkfifo(theirs.c_str(), 0666) != 0 || ::chown(theirs.c_str(), 23456, 23456) != 0)
        return -1;
      const int reader = ::open(theirs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const auto start = std::chrono::steady_clock::now();
      bool acted = false;
      auto r = Runtime::build().block_on([&] { return save_file(path, std::vector<WriteItem>{a.member()}, {}); },
                                         [&] {
                                           const auto waited = std::chrono::steady_clock::now() - start;
                                           if (!acted && waited > std::chrono::milliseconds(100)) {
                                             c.act();
                                             acted = true;
                                           }
                                           return waited > std::chrono::milliseconds(400);
                                         });
      pollfd p{reader, POLLIN, 0};
      const bool writer_came = ::poll(&p, 1, 0) != 0;
      ::close(reader);
      const IoError* io = r.ok() ? nullptr : r.error().io_error();
      if (!acted || !io) return 1;
      if (proc ? !io->is_interrupted() : r.error().message() != c.without_proc) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
      }
      if (writer_came) return 2;
      return fs::exists(moved) && !listing_of(moved).empty() ? 3 : 0;
    };
    SCOPED_TRACE(c.what);
    EXPECT_EQ(waiting(true), 0) << "1: the save did not wait on its FIFO, 2: a writer came to the third user's FIFO, "
                                   "3: a file was made where the FIFO went";
    const int without_proc = in_own_mount_namespace([&] {
      if (::umount2("/proc", MNT_DETACH) != 0 || ::access("/proc/self/fd", F_OK) == 0) return kSkipped;
      return waiting(false);
    });
    if (without_proc == kSkipped) GTEST_SKIP() << "no mounts of our own here";
    EXPECT_EQ(without_proc, 0) << "1: not refused as open(path, \"wb\") is, 2: a writer came to the third user's "
                                  "FIFO, 3: a file was made where the FIFO went";
  }
}

// A link to a directory is an inner name of the path, which the system
// follows whoever owns the link: its guard concerns a path's last name
// only. The save creates its file behind it as open(path, "wb") does.
TEST_F(SaveTest, ANewFileBehindAnotherUsersLinkToADirectoryIsCreatedAsTheSystemCreatesIt) {
  ONLY_AS_ROOT_WITH_GUARD(guard, "protected_symlinks");
  const std::string shared = dir + "/shared", theirs = dir + "/theirs", link = shared + "/theirs";
  ASSERT_TRUE(make_sticky(shared));
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  fs::create_symlink(theirs, link);
  ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  for (const uid_t saver : {uid_t{0}, kSaver}) {
    SCOPED_TRACE(saver == 0 ? "root" : "an ordinary user");
    const std::string name = "new" + std::to_string(saver) + ".qlix", path = link + "/" + name;
    const int outcome = saving_as(saver, [&] {
      const std::string probe = link + "/probe";
      const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) return 1;
      ::close(fd);
      ::unlink(probe.c_str());
      auto r = save_file(path, std::vector<WriteItem>{a.member()}, {});
      if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return r.ok() ? 0 : 2;
    });
    EXPECT_EQ(outcome, 0) << "1: the system did not create the file, 2: the save failed";
    EXPECT_EQ(stat_of(theirs + "/" + name).st_uid, saver);
    EXPECT_EQ(names_of(must(read_file(slurp(theirs + "/" + name)))), std::vector<std::string>{"a"});
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(listing_of(shared), std::vector<std::string>{"theirs"});
}

// Directories nested past the system's limit on a path, each reached from
// the one above it, and removed again with the object.
class DeepDirectory {
 public:
  explicit DeepDirectory(const std::string& top) {
    int at = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t depth = 0; depth < PATH_MAX + 2 * NAME_MAX; depth += NAME_MAX + 1) {
      const std::string name(NAME_MAX, 'd');
      if (::mkdirat(at, name.c_str(), 0700) != 0) break;
      levels_.push_back(at);
      at = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    levels_.push_back(at);
  }
  ~DeepDirectory() {
    const int deepest = levels_.back();
    for (const char* name : {"model.qlix", "lnk"}) ::unlinkat(deepest, name, 0);
    for (size_t i = levels_.size() - 1; i-- > 0;) {
      ::unlinkat(levels_[i], std::string(NAME_MAX, 'd').c_str(), AT_REMOVEDIR);
      ::close(levels_[i + 1]);
    }
    ::close(levels_.front());
  }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;
  int fd() const { return levels_.back(); }
  size_t depth() const { return (levels_.size() - 1) * (NAME_MAX + 1); }

 private:
  std::vector<int> levels_;
};

// The file a link leads to lies deeper than any path the system can spell:
// the save follows the link from the directory that holds it, as the
// system does, whether the file is yet to be made or already there.
TEST_F(SaveTest, ALinkToAFileDeeperThanThePathLimitIsFollowedFromItsDirectory) {
  DeepDirectory deep(dir);
  ASSERT_GT(deep.depth(), size_t{PATH_MAX});
  ASSERT_EQ(::symlinkat("model.qlix", deep.fd(), "lnk"), 0);
  const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(::fchdir(deep.fd()), 0);
  const auto saved = [&](const OwnedTensor& t) { return save_file("lnk", std::vector<WriteItem>{t.member()}, {}); };
  const auto made = saved(a);
  const auto replaced = saved(b);
  struct stat link;
  const bool still_a_link = ::fstatat(deep.fd(), "lnk", &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
  Bytes contents;
  const int file = ::openat(deep.fd(), "model.qlix", O_RDONLY | O_CLOEXEC);
  if (file >= 0) {
    contents = read_all(file);
    ::close(file);
  }
  ASSERT_EQ(::fchdir(cwd), 0);
  ::close(cwd);
  EXPECT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_TRUE(still_a_link);
  EXPECT_EQ(names_of(must(read_file(contents))), std::vector<std::string>{"b"});
}

// In a sandbox with no /proc: a save through a link into another directory,
// made and then replaced, and a save of a plain path, with nothing left
// beside them.
TEST_F(SaveTest, ASaveNeedsNoProc) {
  fs::create_directory(dir + "/inner");
  const std::string link = dir + "/link.qlix", real = dir + "/inner/real.qlix", plain = dir + "/plain.qlix";
  fs::create_symlink("inner/real.qlix", link);
  const int status = in_own_mount_namespace([&] {
    if (::umount2("/proc", MNT_DETACH) != 0) return kSkipped;
    if (::access("/proc/self/fd", F_OK) == 0) return kSkipped;
    for (const std::string& path : {link, link, plain, plain}) {
      auto r = save_file(path, std::vector<WriteItem>{b.member()}, {});
      if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error().message().c_str());
        return 1;
      }
    }
    auto items = read_file(slurp(real));
    if (!items.ok() || names_of(*items) != std::vector<std::string>{"b"}) return 2;
    if (!fs::is_symlink(link)) return 3;
    if (listing() != std::vector<std::string>{"inner", "link.qlix", "plain.qlix"}) return 4;
    return listing_of(dir + "/inner") == std::vector<std::string>{"real.qlix"} ? 0 : 4;
  });
  if (status == kSkipped) GTEST_SKIP() << "no mounts of our own here";
  EXPECT_EQ(status, 0) << "1: a save failed, 2: the file behind the link is wrong, 3: the link went, 4: a file was left";
}

// With no /proc to watch a shared directory by, the save cannot see that a
// link there stayed put while the system followed it. Another user's link
// there is then refused wherever the system might refuse it (here the guard
// is off, and the open would follow it); the caller's own links and the
// directory owner's are followed as the open follows them.
TEST_F(SaveTest, WithoutProcAnotherUsersLinkInASharedDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users' links, and the guards, are root's to make";
  SystemGuard guard("protected_symlinks", 0);
  if (!guard.on()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Not the overflow id, which no /proc lets a save tell from others.
  constexpr uid_t kUser = 1000;
  const std::string shared = dir + "/shared", mine = dir + "/mine";
  ASSERT_TRUE(make_sticky(shared));
  ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(::chown(mine.c_str(), kUser, kUser), 0);
  struct Case {
    const char* what;
    uid_t owner;          // of the link
    bool target_exists;   // a file of the saver's, which the save replaces
    bool refused;
  } cases[] = {
      {"another user's link that leads nowhere", kOther, false, true},
      {"another user's link to the saver's file", kOther, true, true},
      {"the directory owner's link that leads nowhere", 0, false, false},
      {"the saver's own link that leads nowhere", kUser, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string link = shared + "/ckpt.qlix", target = mine + "/ckpt.qlix";
    fs::remove(link);
    fs::remove(target);
    if (c.target_exists) {
      must(save_file(target, std::vector<WriteItem>{a.member()}, {}));
      ASSERT_EQ(::chown(target.c_str(), kUser, kUser), 0);
    }
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), c.owner, c.owner), 0);
    const int status = in_own_mount_namespace([&] {
      if (::umount2("/proc", MNT_DETACH) != 0 || ::access("/proc/self/fd", F_OK) == 0) return kSkipped;
      return as_user(kUser, [&] {
        auto r = save_file(link, std::vector<WriteItem>{b.member()}, {});
        if (c.refused) return !r.ok() && r.error().message() == permission_denied("open", link) ? 0 : 1;
        if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return r.ok() ? 0 : 2;
      });
    });
    if (status == kSkipped) GTEST_SKIP() << "no mounts of our own here";
    EXPECT_EQ(status, 0) << "1: not refused, 2: refused";
    EXPECT_EQ(fs::exists(target), !c.refused || c.target_exists);
    if (c.refused && c.target_exists) {
      EXPECT_EQ(names_of(must(read_file(slurp(target)))), std::vector<std::string>{"a"});
    } else if (!c.refused) {
      EXPECT_EQ(names_of(must(read_file(slurp(target)))), std::vector<std::string>{"b"});
    }
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// The system lets a file made with no name be named by its descriptor only
// while the credentials that made it are the caller's (a thread may change
// them meanwhile, here by joining a keyring of its own); with no /proc to
// name it through, the save looks again and makes its file afresh, rather
// than fail where open(path, "wb") is let. Root may name any file so, so an
// ordinary user saves.
TEST_F(SaveTest, ASaveWhoseCredentialsChangeBeforeItNamesItsFileNeedsNoProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user, and mounts of our own, are root's to take on";
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string path = dir + "/fresh.qlix";
  const int status = in_own_mount_namespace([&] {
    if (::umount2("/proc", MNT_DETACH) != 0 || ::access("/proc/self/fd", F_OK) == 0) return kSkipped;
    return as_user(kSaver, [&] {
      bool changed = false;
      auto r = [&] {
        AtSaveStep placing("placing", [&] { changed = ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0; });
        return save_file(path, std::vector<WriteItem>{b.member()}, {});
      }();
      if (!changed) return kSkipped;
      if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
      }
      auto items = read_file(slurp(path));
      if (!items.ok() || names_of(*items) != std::vector<std::string>{"b"}) return 2;
      return listing_of(dir) == std::vector<std::string>{"fresh.qlix"} ? 0 : 3;
    });
  });
  if (status == kSkipped) GTEST_SKIP() << "no mounts, or no keyrings, of our own here";
  EXPECT_EQ(status, 0) << "1: the save failed, 2: the file does not hold the save, 3: a file was left";
}

// A replacement needs room for the old file and the new one at once. Where
// it runs short (here, of room for the old file's extended attribute on the
// new one, or for its data), the save fails and the old file stays whole:
// writing in place instead would lose it part-way. A file that is written
// in place as the system would have it (one with a second name) is not
// touched before there is room for all of the new contents.
TEST_F(SaveTest, ASaveShortOfSpaceFailsAndLeavesTheOldFileWhole) {
  const std::string small = dir + "/small", path = small + "/model.qlix";
  fs::create_directory(small);
  OwnedTensor big = owned("big", vec_bytes(uint64_t{256} << 10));
  struct Case {
    const char* what;
    const char* options;
    bool big_before;  // the old file is as large as the new one
    bool note;        // the old file carries a 2000-byte user.note
    bool second_name;
    const char* operation;
  } cases[] = {
      // tmpfs charges extended attributes to a room of its own, which its
      // inode count sets: here the old file's note fits once, not twice.
      {"no room for the attribute", "size=1m,nr_inodes=6", false, true, false, "setxattr"},
      {"no room for both files", "size=384k", true, false, false, "write"},
      {"no room for the new contents of a file written in place", "size=192k", false, false, true, "allocate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int status = in_own_mount_namespace([&] {
      if (::mount("tmpfs", small.c_str(), "tmpfs", 0, c.options) != 0) return kSkipped;
      if (!save_file(path, std::vector<WriteItem>{(c.big_before ? big : a).member()}, {}).ok()) return 1;
      const std::string note(2000, 'n');
      if (c.note && ::setxattr(path.c_str(), "user.note", note.data(), note.size(), 0) != 0) return kSkipped;
      if (c.second_name && ::link(path.c_str(), (small + "/second").c_str()) != 0) return 1;
      const Bytes before = slurp(path);
      const std::vector<std::string> listed = listing_of(small);
      auto r = save_file(path, std::vector<WriteItem>{big.member()}, {});
      if (r.ok() || r.error().message() != ContainerError::Io(IoError::from_errno(ENOSPC, c.operation, path)).message()) {
        std::fprintf(stderr, "%s\n", r.ok() ? "saved" : r.error().message().c_str());
        return 2;
      }
      if (slurp(path) != before) return 3;
      return listing_of(small) == listed ? 0 : 4;
    });
    if (status == kSkipped) GTEST_SKIP() << "no tmpfs with attributes of our own here";
    EXPECT_EQ(status, 0) << "1: the first save failed, 2: not refused for want of space, 3: the old file changed, "
                            "4: a file was left";
  }
}

// A file written in place (it has a second name) whose save is stopped by
// Ctrl-C before its first byte is written over: the old contents stay as
// they were, and the room set aside for the new ones goes back.
TEST_F(SaveTest, AWriteInPlaceStoppedBeforeItsFirstByteLeavesTheFileAsItWas) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  ASSERT_EQ(::link(path.c_str(), (dir + "/second").c_str()), 0);
  const Bytes before = slurp(path);
  const blkcnt_t blocks = stat_of(path).st_blocks;
  OwnedTensor big = owned("big", vec_bytes(uint64_t{64} << 20));
  auto r = Runtime::build().block_on(
      [&] {
        // A step asks only once a slice has passed since the last ask.
        std::this_thread::sleep_for(Runtime::kWaitSlice);
        return save_file(path, std::vector<WriteItem>{big.member()}, {});
      },
      [] { return true; });
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_TRUE(r.error().io_error()->is_interrupted()) << r.error().message();
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(stat_of(path).st_blocks, blocks);
}

// A link on /proc names no file of the save's: what it leads to is written
// as the system's open of the path writes it, even where that file has a
// name of its own, which stays as it was.
TEST_F(SaveTest, AFileReachedThroughALinkOnProcIsWrittenInPlace) {
  const std::string named = dir + "/named.qlix";
  must(save_file(named, std::vector<WriteItem>{a.member()}, {}));
  const ino_t inode = stat_of(named).st_ino;
  const int fd = ::open(named.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  must(save_file("/proc/self/fd/" + std::to_string(fd), std::vector<WriteItem>{b.member()}, {}));
  ::close(fd);
  EXPECT_EQ(stat_of(named).st_ino, inode);
  EXPECT_EQ(names_of(must(read_file(slurp(named)))), std::vector<std::string>{"b"});
  EXPECT_EQ(listing(), std::vector<std::string>{"named.qlix"});
}

}  // namespace
}  // namespace quilix::io
