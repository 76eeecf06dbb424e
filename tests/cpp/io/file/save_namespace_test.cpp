// save_file where it cannot see all that the system decides by: inside user
// namespaces (whose owners it cannot all name), without /proc (whose
// settings it cannot read) and with only some of root's powers. It must
// still do what open(path, "wb") by the same process does, and never give
// a file to an owner it did not have.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "container_test_util.h"
#include "io/file/save.h"
#include "save_test_util.h"

namespace quilix::io {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The saver, and the users whose files it meets: a teammate, and the
// overflow user every owner a namespace cannot name shows as.
constexpr uid_t kSaver = 1000;
constexpr uid_t kTeammate = 1001;
constexpr uid_t kNobody = 65534;
// The host ids a container's namespace gets for its users 1 to 65536, as
// /etc/subuid hands them out.
constexpr uid_t kSubordinate = 100000;
// A user of the container other than its root: host kSubordinate + 999.
constexpr uid_t kContainerUser = 1000;

bool refused_for_permission(const ContainerStatus& r) {
  const IoError* io = r.ok() ? nullptr : r.error().io_error();
  return io && io->os_code() == EACCES;
}

// Other users' files, namespaces, mounts and the guards are root's to make;
// the test's directory is opened to the other users it runs.
#define ONLY_AS_ROOT()                                                                                       \
  if (::geteuid() != 0) GTEST_SKIP() << "other users' files, namespaces and the guards are root's to make"; \
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0)

// The guard `setting` at `level` for the rest of the test.
#define WITH_GUARD(guard, setting, level) \
  SystemGuard guard(setting, level);      \
  if (!guard.on()) GTEST_SKIP() << "fs." setting " cannot be set here"

// A new file holding `t` at `path` as `owner`:`group` left it, of `mode`.
// Written without save_file, so that the file the save meets is none of
// its own making; made afresh, as the guards keep root too from opening
// another's file in a sticky directory to create it.
bool plant(const std::string& path, const OwnedTensor& t, uid_t owner, gid_t group, mode_t mode) {
  const Bytes bytes = must(write_file(std::vector<WriteItem>{t.member()}));
  (void)::unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return false;
  }
  return ::chown(path.c_str(), owner, group) == 0 && ::chmod(path.c_str(), mode) == 0;
}

bool write_text(const std::string& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Every byte waiting in a FIFO, read without waiting for more.
Bytes drain(int reader) {
  Bytes out;
  uint8_t chunk[4096];
  for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + n);
  return out;
}

constexpr const char* kBesideOpen =
    "1: saved where the open is refused, 2: refused where the open is let, 3: refused in other words than "
    "a refused open's, 4: the open did not go as the test sets it up to (the test's fault; see the log)";

// Saves `t` at `path` right after the system has answered the same open
// for this process, and says whether the two agree: both refused, in the
// words of a refused create, or both done. The test's set-up says which
// (`refused`), so that a set-up the system does not see as the test does
// fails loudly instead of passing.
int save_beside_open(const std::string& path, const OwnedTensor& t, bool refused) {
  const int verdict = open_verdict(path);
  if (verdict != (refused ? EACCES : 0)) {
    std::fprintf(stderr, "open(\"%s\", \"wb\"): %s\n", path.c_str(), verdict ? std::strerror(verdict) : "let");
    return 4;
  }
  const auto r = save_file(path, std::vector<WriteItem>{t.member()}, {});
  const int outcome = !refused ? (r.ok() ? 0 : 2)
                      : r.ok() ? 1
                      : r.error().message() == permission_denied("create", path) ? 0
                                                                                   : 3;
  if (outcome != 0) std::fprintf(stderr, "save: %s\n", r.ok() ? "done" : r.error().message().c_str());
  return outcome;
}

// The file at `path` as open(path, "wb") and a write of `b` leave it: of
// its owner, group and mode, holding the new contents, alone in its
// directory.
void expect_left_as_the_open_leaves(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  const struct stat st = SaveTest::stat_of(path);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 07777, mode);
  EXPECT_EQ(names_of(must(read_file(SaveTest::slurp(path)))), std::vector<std::string>{"b"});
  EXPECT_EQ(SaveTest::listing_of(directory_of_path(path)), std::vector<std::string>{"ckpt.qlix"});
}

// Runs `body` in a child process as user `user`, made root of a user
// namespace that maps that user alone, as `unshare -r` makes one: every
// other owner, root included, shows there as the overflow id.
int in_namespace_of_its_own(uid_t user, const std::function<int()>& body) {
  return as_user(user, [&] {
    // Taking on another user left the process undumpable, which gives its
    // /proc files to root: it could not write its own maps.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0 || ::unshare(CLONE_NEWUSER) != 0) return kSkipped;
    const std::string map = "0 " + std::to_string(user) + " 1";
    if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", map) ||
        !write_text("/proc/self/gid_map", map))
      return kSkipped;
    return body();
  });
}

// The map of a container's user namespace, as newuidmap writes it: its
// root is the user who made it, its users from 1 are subordinate host ids.
// Namespace id 65534, which owners it cannot name show as, is then a real
// id too (host kSubordinate + 65533) that its root may give files to.
std::string container_map(uid_t user) {
  return "0 " + std::to_string(user) + " 1\n1 " + std::to_string(kSubordinate) + " 65536\n";
}

// Runs `body` in a child process that user `user` starts in a container's
// user namespace, mapped by root from outside, as the namespace's user `as`
// (0: its root).
int in_container_of(uid_t user, uid_t as, const std::function<int()>& body) {
  int ready[2], mapped[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(mapped, O_CLOEXEC) != 0) return -1;
  const pid_t child = start_as_user(user, [&] {
    ::close(ready[0]);
    ::close(mapped[1]);
    if (::unshare(CLONE_NEWUSER) != 0) return kSkipped;
    char c = 1;
    if (::write(ready[1], &c, 1) != 1 || ::read(mapped[0], &c, 1) != 1 || c != 1) return kSkipped;
    if (as != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(as, as, as) != 0 || ::setresuid(as, as, as) != 0))
      return kSkipped;
    return body();
  });
  ::close(ready[1]);
  ::close(mapped[0]);
  char c = 0;
  if (::read(ready[0], &c, 1) == 1) {
    const std::string proc = "/proc/" + std::to_string(child);
    c = write_text(proc + "/uid_map", container_map(user)) && write_text(proc + "/gid_map", container_map(user));
    (void)::write(mapped[1], &c, 1);
  }
  ::close(ready[0]);
  ::close(mapped[1]);
  return exit_status_of(child);
}

using CapabilitySets = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

bool get_capabilities(CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, sets) == 0;
}

bool set_capabilities(CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, sets) == 0;
}

// Runs `body` in a child process as root that may give files away but not
// change the mode of a file it does not own: CAP_FOWNER is gone from every
// set, the bounding one too.
int as_root_without_fowner(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    CapabilitySets sets{};
    if (::prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0) != 0 || !get_capabilities(sets)) ::_exit(kSkipped);
    auto& word = sets[CAP_TO_INDEX(CAP_FOWNER)];
    word.effective &= ~CAP_TO_MASK(CAP_FOWNER);
    word.permitted &= ~CAP_TO_MASK(CAP_FOWNER);
    word.inheritable &= ~CAP_TO_MASK(CAP_FOWNER);
    if (!set_capabilities(sets)) ::_exit(kSkipped);
    ::_exit(body());
  }
  return exit_status_of(child);
}

// Runs `body` in a child process as user `user` holding CAP_CHOWN and no
// other power, as a service given that one capability runs.
int as_user_who_may_give_files_away(uid_t user, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
      ::_exit(kSkipped);
    CapabilitySets sets{};
    auto& word = sets[CAP_TO_INDEX(CAP_CHOWN)];
    word.effective = word.permitted = word.inheritable = CAP_TO_MASK(CAP_CHOWN);
    if (!set_capabilities(sets)) ::_exit(kSkipped);
    ::_exit(body());
  }
  return exit_status_of(child);
}

// Inside a user namespace that maps the saver alone, another user's file
// and the root who owns the shared directory both show as the overflow id;
// the system still tells them apart by their real owners, and
// fs.protected_regular refuses the namespace's root opening that file to
// create it. The save is refused as the open is, and the file keeps every
// byte: the overflow user's own file too, which is just as much another's.
TEST_F(SaveTest, AnotherUsersFileInASharedDirectoryGetsNoSaveInsideAUserNamespace) {
  ONLY_AS_ROOT();
  WITH_GUARD(guard, "protected_regular", 1);
  const std::string shared = dir + "/shared", path = shared + "/ckpt.qlix";
  ASSERT_TRUE(make_directory(shared, 01777, 0, 0));
  for (const uid_t owner : {kTeammate, kNobody}) {
    SCOPED_TRACE("the file of user " + std::to_string(owner));
    ASSERT_TRUE(plant(path, a, owner, owner, 0666));
    const Bytes theirs = slurp(path);
    const ino_t inode = stat_of(path).st_ino;
    const int outcome = in_namespace_of_its_own(kSaver, [&] { return save_beside_open(path, b, true); });
    if (outcome == kSkipped) GTEST_SKIP() << "no user namespace for an ordinary user here";
    EXPECT_EQ(outcome, 0) << kBesideOpen;
    EXPECT_TRUE(slurp(path) == theirs) << "the file was written";
    EXPECT_EQ(stat_of(path).st_ino, inode);
    EXPECT_EQ(stat_of(path).st_uid, owner);
    EXPECT_EQ(listing_of(shared), std::vector<std::string>{"ckpt.qlix"});
  }
}

// The same for another user's FIFO, which its owner reads: under
// fs.protected_fifos the system refuses the namespace's root the open that
// would write into it, and the save puts nothing into it either.
TEST_F(SaveTest, AnotherUsersFifoInASharedDirectoryGetsNoSaveInsideAUserNamespace) {
  ONLY_AS_ROOT();
  WITH_GUARD(guard, "protected_fifos", 1);
  const std::string shared = dir + "/shared", path = shared + "/pipe";
  ASSERT_TRUE(make_directory(shared, 01777, 0, 0));
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  ASSERT_EQ(::chown(path.c_str(), kTeammate, kTeammate), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // A reader is there, so that nothing but the guard keeps a writer out.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int outcome = in_namespace_of_its_own(kSaver, [&] { return save_beside_open(path, b, true); });
  const Bytes received = drain(reader);
  ::close(reader);
  if (outcome == kSkipped) GTEST_SKIP() << "no user namespace for an ordinary user here";
  EXPECT_EQ(outcome, 0) << kBesideOpen;
  EXPECT_TRUE(received.empty()) << received.size() << " bytes reached the FIFO's reader";
  EXPECT_EQ(listing_of(shared), std::vector<std::string>{"pipe"});
}

// Another user keeps a link of its own coming and going in a shared sticky
// directory, leading to a free name in a directory of the saver's own:
// planted and removed, or moved to another name and back, over and over.
// Under fs.protected_symlinks the system follows no such link, so no save
// may ever make a file behind it, however the link comes and goes between
// the save's looks (a link moved away while the system looks for it, and
// back before the save reads it, is the same link): from inside a user
// namespace that maps the saver alone, where the link, the directory and
// the link's owner all show as the overflow id; on a file system whose
// change times move by whole clock ticks, where a link moved away and back
// within one shows no change of its own; and there without /proc too. A
// save that meets the link is refused; one that meets none makes the
// saver's own file in the link's place, which the saver takes away again
// so that the link can come back.
TEST_F(SaveTest, ALinkAnotherUserKeepsMovingInASharedDirectoryNeverLeadsASave) {
  ONLY_AS_ROOT();
  WITH_GUARD(guard, "protected_symlinks", 1);
  const std::string shared = dir + "/shared", mine = dir + "/mine";
  const std::string link = shared + "/ckpt.qlix", aside = shared + "/.aside", target = mine + "/ckpt.qlix";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_TRUE(make_directory(mine, 0755, kSaver, kSaver));
  const auto plant_and_remove = std::make_pair([&] { (void)::unlink(link.c_str()); },
                                               [&] { (void)::symlink(target.c_str(), link.c_str()); });
  const auto move_and_back = std::make_pair([&] { (void)::rename(link.c_str(), aside.c_str()); },
                                            [&] { (void)::rename(aside.c_str(), link.c_str()); });
  struct Case {
    const char* what;
    bool ramfs, proc;
    std::function<void()> away, back;
  } cases[] = {
      {"planted and removed, in a user namespace", false, true, plant_and_remove.first, plant_and_remove.second},
      {"moved away and back, in a user namespace", false, true, move_and_back.first, move_and_back.second},
      {"moved away and back on ramfs, in a user namespace", true, true, move_and_back.first, move_and_back.second},
      {"moved away and back on ramfs, without /proc", true, false, move_and_back.first, move_and_back.second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ramfs && ::mount("ramfs", shared.c_str(), "ramfs", 0, nullptr) != 0)
      GTEST_SKIP() << "no ramfs of our own here";
    RunOnExit unmount([&] {
      if (c.ramfs) ::umount2(shared.c_str(), MNT_DETACH);
    });
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // The link stands until the saver has met it standing (or is gone),
    // then comes and goes until root says stop.
    int go[2], stop[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    const pid_t mover = start_as_user(kTeammate, [&] {
      ::close(go[1]);
      ::close(stop[1]);
      if (::symlink(target.c_str(), link.c_str()) != 0) return 1;
      char ch;
      (void)::read(go[0], &ch, 1);
      ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
      // As fast as it can: a save's looks at the name are microseconds
      // apart.
      while (::read(stop[0], &ch, 1) < 0) {
        c.away();
        c.back();
      }
      (void)::unlink(link.c_str());
      (void)::unlink(aside.c_str());
      return 0;
    });
    ::close(go[0]);
    ::close(stop[0]);
    struct stat st;
    for (int i = 0; i < 5000 && ::lstat(link.c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The saver's own files show as its namespace's root inside one.
    const uid_t own_id = c.proc ? 0 : kSaver;
    const auto saves = [&] {
      // The link standing: the system refuses to follow it, and the save
      // must refuse too.
      if (open_verdict(link) != EACCES) return 4;
      const auto first = save_file(link, std::vector<WriteItem>{b.member()}, {});
      if (!refused_for_permission(first)) {
        std::fprintf(stderr, "through the standing link: %s\n", first.ok() ? "saved" : first.error().message().c_str());
        return ::lstat(target.c_str(), &st) == 0 ? 2 : 1;
      }
      if (::write(go[1], "x", 1) != 1) return 1;
      // The saves start once the link is on the move, which they outrun
      // when it stands.
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
           ::lstat(link.c_str(), &st) == 0 && std::chrono::steady_clock::now() < until;) {
      }
      int made = 0, refused = 0, gave_up = 0, behind = 0, unexpected = 0, lost = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Thousands of saves, and more where the link's comings and goings
      // have not yet met them both ways.
      for (int i = 0; (i < 2000 || !made || !refused) && std::chrono::steady_clock::now() < until; ++i) {
        const auto r = save_file(link, std::vector<WriteItem>{b.member()}, {});
        if (r.ok()) {
          ++made;
        } else if (refused_for_permission(r)) {
          ++refused;
        } else if (r.error().message().find("in 64 tries") != std::string::npos) {
          ++gave_up;
        } else {
          std::fprintf(stderr, "%s\n", r.error().message().c_str());
          ++unexpected;
        }
        const bool made_behind = ::lstat(target.c_str(), &st) == 0;
        if (made_behind) {
          ++behind;
          ::unlink(target.c_str());
        }
        // Once the saver's own file has the name, no one but the saver can
        // take it away: a save that was done and left none made it
        // elsewhere.
        const bool own = ::lstat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == own_id;
        if (r.ok() && !own && !made_behind) ++lost;
        if (own) ::unlink(link.c_str());
      }
      std::fprintf(stderr,
                   "%d saves made the saver's file, %d were refused, %d gave up; %d made a file behind the link, "
                   "%d were done and left no file, %d failed otherwise\n",
                   made, refused, gave_up, behind, lost, unexpected);
      if (behind) return 2;
      if (lost) return 3;
      if (unexpected) return 1;
      return made && refused ? 0 : 5;
    };
    const int outcome = c.proc ? in_namespace_of_its_own(kSaver, saves) : in_own_mount_namespace([&] {
      if (::umount2("/proc", MNT_DETACH) != 0 || ::access("/proc/self/fd", F_OK) == 0) return kSkipped;
      return as_user(kSaver, saves);
    });
    ::close(go[1]);
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    ::close(stop[1]);
    EXPECT_EQ(exit_status_of(mover), 0);
    if (outcome == kSkipped) GTEST_SKIP() << "no user namespace for an ordinary user, or no mounts of our own, here";
    EXPECT_EQ(outcome, 0) << "1: a save failed otherwise than refused, 2: a file was made behind the link, 3: a "
                             "save was done but left no file of the saver's, 4: the system follows the link (the "
                             "test's fault), 5: the saves never met the link, or never its absence";
    EXPECT_NE(::lstat(target.c_str(), &st), 0) << "a file behind the link";
    EXPECT_EQ(listing_of(mine), std::vector<std::string>{});
    EXPECT_EQ(listing_of(shared), std::vector<std::string>{});
  }
}

// With no /proc the save cannot read the guards' settings, yet the system
// applies them as they are set: whatever the save takes them to be, it must
// be refused exactly where open(path, "wb") is, and be done elsewhere (over
// another user's file in a sticky directory, in place, as the system
// refuses the rename there).
TEST_F(SaveTest, WithoutProcTheGuardsOwnSettingDecidesASave) {
  ONLY_AS_ROOT();
  const std::string shared = dir + "/shared", path = shared + "/ckpt.qlix";
  struct Case {
    const char* what;
    int level;
    mode_t mode;  // of the directory, root's, of the saver's group
    bool refused;
  } cases[] = {
      {"level 0, a world-writable sticky directory", 0, 01777, false},
      {"level 1, a world-writable sticky directory", 1, 01777, true},
      {"level 1, a group-writable sticky directory", 1, 01770, false},
      {"level 2, a group-writable sticky directory", 2, 01770, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WITH_GUARD(guard, "protected_regular", c.level);
    fs::remove_all(shared);
    ASSERT_TRUE(make_directory(shared, c.mode, 0, kSaver));
    ASSERT_TRUE(plant(path, a, kTeammate, kTeammate, 0666));
    const Bytes theirs = slurp(path);
    const ino_t inode = stat_of(path).st_ino;
    const int status = in_own_mount_namespace([&] {
      if (::umount2("/proc", MNT_DETACH) != 0 || ::access("/proc/self/fd", F_OK) == 0 ||
          ::access("/proc/sys/fs/protected_regular", F_OK) == 0)
        return kSkipped;
      return as_user(kSaver, [&] { return save_beside_open(path, b, c.refused); });
    });
    if (status == kSkipped) GTEST_SKIP() << "no mounts of our own here";
    EXPECT_EQ(status, 0) << kBesideOpen;
    const struct stat st = stat_of(path);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_uid, kTeammate);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    if (c.refused) {
      EXPECT_TRUE(slurp(path) == theirs) << "the file was written";
    } else {
      EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
    }
    EXPECT_EQ(listing_of(shared), std::vector<std::string>{"ckpt.qlix"});
  }
}

// In a container's user namespace every owner and group it cannot name
// shows as 65534, which is also an id of its own that its root may give
// files to. The file a save leaves must have the owner, group and mode the
// open leaves it with (the open keeps the file, and with it both), never
// that stand-in, whoever in the container saves.
TEST_F(SaveTest, ASaveInAContainerNeverGivesTheFileToAnOwnerTheContainerCannotName) {
  ONLY_AS_ROOT();
  const std::string where = dir + "/where", path = where + "/ckpt.qlix";
  struct Case {
    const char* what;
    uid_t dir_owner;
    mode_t dir_mode;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool user_may_write;  // the container's other user, as well as its root
  } cases[] = {
      {"a teammate's file in the saver's directory", kSaver, 0777, kTeammate, kTeammate, 0666, true},
      {"the saver's own file of a group the container cannot name", kSaver, 0755, kSaver, kTeammate, 0664, false},
      {"root's file in a world-writable directory", 0, 0777, 0, 0, 0666, true},
  };
  for (const Case& c : cases) {
    for (const uid_t as : {uid_t{0}, kContainerUser}) {
      if (as != 0 && !c.user_may_write) continue;
      SCOPED_TRACE(std::string(c.what) + (as == 0 ? ", saved by the container's root" : ", saved by its user"));
      fs::remove_all(where);
      ASSERT_TRUE(make_directory(where, c.dir_mode, c.dir_owner, c.dir_owner));
      ASSERT_TRUE(plant(path, a, c.owner, c.group, c.mode));
      const int outcome = in_container_of(kSaver, as, [&] { return save_beside_open(path, b, false); });
      if (outcome == kSkipped) GTEST_SKIP() << "no user namespace mapped as a container's here";
      EXPECT_EQ(outcome, 0) << kBesideOpen;
      expect_left_as_the_open_leaves(path, c.owner, c.group, c.mode);
    }
  }
}

// A saver that may give files away (CAP_CHOWN) but may not change the mode
// of a file it does not own (no CAP_FOWNER) opens another user's writable
// file as anyone may; its save is done as well, and leaves the file that
// user's, of its mode, with the new contents.
TEST_F(SaveTest, ASaverThatMayGiveFilesAwayButNotChangeTheirModeSavesAsTheOpenDoes) {
  ONLY_AS_ROOT();
  const std::string own = dir + "/own", path = own + "/ckpt.qlix";
  struct Saver {
    const char* what;
    uid_t user;
    std::function<int(const std::function<int()>&)> run;
  } savers[] = {
      {"root without CAP_FOWNER", 0, as_root_without_fowner},
      {"a user with CAP_CHOWN alone", kSaver,
       [](const std::function<int()>& body) { return as_user_who_may_give_files_away(kSaver, body); }},
  };
  for (const Saver& s : savers) {
    SCOPED_TRACE(s.what);
    fs::remove_all(own);
    ASSERT_TRUE(make_directory(own, 0755, s.user, s.user));
    ASSERT_TRUE(plant(path, a, kTeammate, kTeammate, 0666));
    const int outcome = s.run([&] { return save_beside_open(path, b, false); });
    if (outcome == kSkipped) GTEST_SKIP() << "capabilities cannot be dropped here";
    EXPECT_EQ(outcome, 0) << kBesideOpen;
    expect_left_as_the_open_leaves(path, kTeammate, kTeammate, 0666);
  }
}

}  // namespace
}  // namespace quilix::io
