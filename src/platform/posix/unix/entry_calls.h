// The calls on an entry of an open folder that the walk and the read-ahead helpers
// both make: one definition each, so that a helper's answer is the very answer the
// walk's own call would have had. Any thread may make them; they touch no state of a
// listing, only the kernel's memory of what it lacks (atomic, see the source).
#pragma once

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "folder_anchors.h"

// The statx of the entry name in the folder folderFd as a listing describes it: not
// followed, no automount, kEntryStatxMask (entry_facts.h). 0 or the errno.
int StatEntry(int folderFd, const char* name, struct statx* info);

// The same, the last component followed (a stream's carrier that is a link).
int StatEntryFollowed(int folderFd, const char* name, struct statx* info);
// The statx of the object behind a descriptor, as StatEntry describes an entry.
int StatObject(int fd, struct statx* info);
// The id under which /proc/self/mountinfo lists the mount of the object behind fd: the
// older kind (STATX_MNT_ID), 0 when the kernel does not tell it. 0 or the errno.
int ListedMountIdOf(int fd, uint64_t* mountId);

// Opens the entry (O_PATH) as the system opens a path: the last component followed
// unless noFollow, but what ntfs-3g shows as a link and NTFS holds as none
// (IsNtfs3gNoLink) is opened itself. info, when given, receives the StatObject of the
// object opened and *described tells whether it was made. A descriptor, or -1 with
// errno set.
int OpenEntry(const ResolvedPath& where, bool noFollow, struct statx* info = nullptr, bool* described = nullptr);

// The text of the link name in the folder folderFd (name "": the link folderFd itself).
// 0 or the errno (EINVAL: no link).
int ReadLinkText(int folderFd, const char* name, std::string* text);

// openat2 with these arguments; where the kernel lacks it, -1 with errno ENOSYS, after
// one failing call per process (the walk and every helper learn it from the same one).
long OpenAt2(int folderFd, const char* name, const struct open_how& how);

// Opens the sub-folder name of folderFd for listing without following a link and
// without crossing into another mount; where the kernel lacks openat2, without
// following a link only, and *sameMount is false (the caller then checks the mount).
// A descriptor, or -1 with errno set.
int OpenSubFolder(int folderFd, const char* name, bool* sameMount);

// The next records of an open folder's listing (getdents64) into buffer: the bytes
// written (0 at the end), or -1 with errno set. An interrupted read is made again.
long ReadListing(int folderFd, char* buffer, size_t size);

// The size query of the extended attribute names of the entry name (not followed),
// relative to its folder: true with *size set when the kernel answered it so; false
// when it failed or the kernel cannot ask it relative to a folder (the caller asks by
// path then, as XattrTarget::List does).
bool StreamListSize(int folderFd, const char* name, ssize_t* size);
