#include "io/file/save_carry.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "io/file/save_place.h"

namespace quilix::io::save_detail {
namespace {

// Whether a failure to read or give something says the system will not
// (the caller may not, the file system has no such thing), which writing in
// place does not meet. Running short (ENOSPC, EDQUOT, ENOMEM) or an I/O
// error is no refusal: it would meet the write in place too, part-way.
bool refused(int code) {
  return code == EPERM || code == EACCES || code == ENOTSUP || code == EOPNOTSUPP || code == ENOTTY ||
         code == EINVAL || code == EROFS;
}

// Carried, refused (false), or failed with what the system said.
using Carried = Result<bool, IoError>;

Carried failed(int code, const char* operation, const std::string& shown_as) {
  if (refused(code)) return false;
  return IoError::from_errno(code, operation, shown_as);
}

// The extended attributes of a file, the access list among them: name, value.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Reads them all, as they stand at one moment.
Carried read_attributes(int fd, Attributes& out, const std::string& shown_as) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    out.clear();
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return true;  // a file system without them
      return failed(errno, "listxattr", shown_as);
    }
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // grew in between
      return failed(errno, "listxattr", shown_as);
    }
    names.resize(static_cast<size_t>(got));
    bool changed = false;
    for (size_t at = 0; at < names.size() && !changed;) {
      std::string name(names.c_str() + at);
      at += name.size() + 1;
      const ssize_t vsize = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (vsize < 0) {
        if (errno == ENODATA) continue;  // removed in between
        return failed(errno, "getxattr", shown_as);
      }
      std::string value(static_cast<size_t>(vsize), '\0');
      const ssize_t vgot = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
      if (vgot < 0) {
        if (errno == ERANGE) changed = true;
        else if (errno != ENODATA) return failed(errno, "getxattr", shown_as);
        continue;
      }
      value.resize(static_cast<size_t>(vgot));
      out.emplace_back(std::move(name), std::move(value));
    }
    if (!changed) return true;
  }
  // Changing under the save at every read: as good as unreadable.
  return false;
}

// Makes the extended attributes of `to` those of `from`: what `to` got from
// its directory (a default access list) goes, what `from` had comes.
Carried carry_attributes(int from, int to, const std::string& shown_as) {
  Attributes wanted, present;
  for (auto [fd, list] : {std::pair{from, &wanted}, std::pair{to, &present}}) {
    QLX_ASSIGN_OR_RETURN(const bool read, read_attributes(fd, *list, shown_as));
    if (!read) return false;
  }
  for (const auto& had : present) {
    const bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == had.first; });
    if (!kept && ::fremovexattr(to, had.first.c_str()) != 0 && errno != ENODATA)
      return failed(errno, "removexattr", shown_as);
  }
  for (const auto& [name, value] : wanted) {
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return failed(errno, "setxattr", shown_as);
  }
  return true;
}

// The inode flags chattr sets on a file that truncating keeps and a new file
// does not have (or has from its directory where the old one had not): no
// access times, no dump, synchronous writes, compression or none, secure
// deletion, undeletion, data journaling, no tail merging, no copy on write.
// Append-only and immutable files are never opened for a save.
constexpr int kCarriedFlags = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL |
                              FS_SECRM_FL | FS_UNRM_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL;

// Gives `to` the inode flags and the project of `from`; a flag taken but not
// kept is a refusal.
Carried carry_inode_flags(int from, int to, const std::string& shown_as) {
  int had = 0, has = 0;
  if (::ioctl(from, FS_IOC_GETFLAGS, &had) == 0) {
    if (::ioctl(to, FS_IOC_GETFLAGS, &has) != 0) return (had & kCarriedFlags) == 0;
    const int want = (has & ~kCarriedFlags) | (had & kCarriedFlags);
    if (want != has && ::ioctl(to, FS_IOC_SETFLAGS, &want) != 0) return failed(errno, "chattr", shown_as);
    if (::ioctl(to, FS_IOC_GETFLAGS, &has) != 0) return failed(errno, "chattr", shown_as);
    if ((has & kCarriedFlags) != (had & kCarriedFlags)) return false;
  } else if (!refused(errno)) {
    return IoError::from_errno(errno, "lsattr", shown_as);
  }
  fsxattr project_had{}, project_has{};
  if (::ioctl(from, FS_IOC_FSGETXATTR, &project_had) != 0) return true;
  if (::ioctl(to, FS_IOC_FSGETXATTR, &project_has) != 0) return project_had.fsx_projid == 0;
  if (project_has.fsx_projid == project_had.fsx_projid) return true;
  project_has.fsx_projid = project_had.fsx_projid;
  if (::ioctl(to, FS_IOC_FSSETXATTR, &project_has) != 0) return failed(errno, "chattr", shown_as);
  return true;
}

}  // namespace

Result<bool, IoError> take_on(int from, const struct stat& old, int to, const std::string& shown_as) {
  // An owner or group the process cannot truly name stays only with the
  // file itself.
  if (!names_user(old.st_uid) || !names_group(old.st_gid)) return false;
  struct stat now;
  if (::fstat(to, &now) != 0) return IoError::from_errno(errno, "stat", shown_as);
  // Set while the caller still owns the file, as only an owner may.
  QLX_ASSIGN_OR_RETURN(const bool flags, carry_inode_flags(from, to, shown_as));
  if (!flags) return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(to, old.st_uid, old.st_gid) != 0)
    return failed(errno, "chown", shown_as);  // EINVAL: an owner this user namespace cannot name
  QLX_ASSIGN_OR_RETURN(const bool attributes, carry_attributes(from, to, shown_as));
  if (!attributes) return false;
  // Once the file is another's, setting its mode takes CAP_FOWNER, which a
  // caller that may give files away can lack.
  if (::fchmod(to, old.st_mode & 07777) != 0) return failed(errno, "chmod", shown_as);
  return true;
}

}  // namespace quilix::io::save_detail
