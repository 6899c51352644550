// Whether a symbolic link leads to a folder, found without the walk ever waiting for
// good on a file system behind the link: du and ls never follow a link, and a link's
// target may lie on a hung disk or server.
//
// A target on the link's own mount is looked at at once (the walk lists that mount
// anyway). One on another mount is looked at by a child process, a looker (a few of
// them, the threads taking them in turn, so that helpers look at once), which the
// caller waits for a short while only; a look that does not end by then counts as no
// folder, the looker is left to end when it can (a thread of ours that waits in a hung
// file system would keep the program from ending) and the next look starts another,
// and after a few lookers left waiting no more looks are made.
#pragma once

// The target of the link `name` in the folder dirfd is a folder (a dangling link is none).
bool LinkLeadsToFolder(int dirfd, const char* name);
