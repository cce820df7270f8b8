// SPDX-License-Identifier: BSD-2-Clause
// The host tools' file writes (output-file.h).

#include "tools/output-file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn_tools {
namespace {

// The reason comes from errno, so this must run right after the call that failed, before a close
// or unlink can change it.
std::string failed(const std::string &what, const std::string &path)
{
	return what + " " + path + ": " + std::strerror(errno);
}

// write may take only part of the data, so the loop goes on from what is done: if 4 of 10 bytes
// are taken, the next call passes the other 6. A result of 0 counts as failure, which keeps the
// loop from spinning; empty data succeeds without a write.
bool write_all(int fd, std::span<const uint8_t> data)
{
	size_t done = 0;
	while (done < data.size()) {
		ssize_t n = ::write(fd, data.data() + done, data.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

// The file `path` names at the end of its links: the path itself when nothing is there.
bool resolve(const std::string &path, std::string *out, std::string *why)
{
	struct stat lst;
	// lstat sees the link itself, so a dangling link gets past this test and fails in realpath
	// instead of passing for a new file.
	if (lstat(path.c_str(), &lst) != 0) {
		if (errno != ENOENT) {
			*why = failed("cannot read", path);
			return false;
		}
		*out = path;
		return true;
	}
	char *real = realpath(path.c_str(), nullptr);
	if (!real) {
		*why = errno == ENOENT ? path + " is a link to a file that does not exist" : failed("cannot resolve", path);
		return false;
	}
	*out = real;
	std::free(real);
	return true;
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string directory_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool replace_file(const std::string &path, std::span<const uint8_t> data, std::string *why)
{
	std::string target;
	if (!resolve(path, &target, why))
		return false;
	struct stat old;
	bool exists = stat(target.c_str(), &old) == 0;
	if (!exists && errno != ENOENT) {
		*why = failed("cannot read", target);
		return false;
	}
	if (exists && !S_ISREG(old.st_mode)) {
		*why = target + " is not a regular file";
		return false;
	}
	// rename cannot cross file systems, so the temporary lies in the target's own directory.
	// mkstemp puts the name it chose into tmp, which the rename and unlink below use.
	std::string tmp = target + ".XXXXXX";
	int fd = mkstemp(tmp.data());
	if (fd < 0) {
		*why = failed("cannot create a file beside", target);
		return false;
	}
	// A new file gets the mode a plain create would give it; an old one keeps its mode
	// and owner (mkstemp makes 0600 files owned by the caller).
	mode_t mode;
	if (exists) {
		mode = old.st_mode & 07777;
	} else {
		// The mask can only be read by setting it, so it is put back at once. With a mask of 022 a
		// new file gets 0644.
		mode_t mask = umask(0);
		umask(mask);
		mode = 0666 & ~mask;
	}
	bool ok = true;
	// The owner is set before the mode because a change of owner can clear the set-user-ID and
	// set-group-ID bits.
	if (exists && (old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(fd, old.st_uid, old.st_gid) != 0) {
		*why = failed("cannot keep the owner of", target);
		ok = false;
	}
	if (ok && fchmod(fd, mode) != 0) {
		*why = failed("cannot keep the mode of", target);
		ok = false;
	}
	// The data is synced before the rename, or a crash could leave the target's name on a file
	// without its contents.
	if (ok && (!write_all(fd, data) || fsync(fd) != 0)) {
		*why = failed("cannot write", target);
		ok = false;
	}
	// Closed even after a failure; testing ok last keeps the first reason in *why.
	if (close(fd) != 0 && ok) {
		*why = failed("cannot write", target);
		ok = false;
	}
	if (ok && std::rename(tmp.c_str(), target.c_str()) != 0) {
		*why = failed("cannot replace", target);
		ok = false;
	}
	if (!ok) {
		unlink(tmp.c_str());
		return false;
	}
	// The rename itself reaches the disk with the directory.
	int dir = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY);
	// The new file is already in place here, so a failed directory sync does not change the
	// result.
	if (dir >= 0) {
		fsync(dir);
		close(dir);
	}
	return true;
}

bool write_output(const std::string &path, std::span<const uint8_t> data, std::string *why)
{
	if (path == "-") {
		// write_all bypasses stdio, so text still buffered must go out first to keep its place.
		std::fflush(stdout);
		if (!write_all(STDOUT_FILENO, data)) {
			*why = failed("cannot write", "standard output");
			return false;
		}
		return true;
	}
	struct stat st;
	if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		if (S_ISDIR(st.st_mode)) {
			*why = path + " is a directory";
			return false;
		}
		// O_NOCTTY keeps a terminal opened here from becoming the process's controlling terminal.
		int fd = open(path.c_str(), O_WRONLY | O_NOCTTY);
		if (fd < 0) {
			*why = failed("cannot open", path);
			return false;
		}
		bool ok = write_all(fd, data);
		if (!ok)
			*why = failed("cannot write", path);
		if (close(fd) != 0 && ok) {
			*why = failed("cannot write", path);
			ok = false;
		}
		return ok;
	}
	return replace_file(path, data, why);
}

bool directory_names(const std::string &dir, std::vector<std::string> &out, std::string *why)
{
	DIR *d = opendir(dir.c_str());
	if (!d) {
		*why = dir + ": " + std::strerror(errno);
		return false;
	}
	out.clear();
	while (dirent *e = readdir(d))
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
			out.push_back(e->d_name);
	closedir(d);
	// readdir promises no order; sorting makes the result repeatable.
	std::sort(out.begin(), out.end());
	return true;
}

} // namespace vorn_tools
