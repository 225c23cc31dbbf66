// qorlocaldir: the directory tree under one directory, as rows of the user
// interface's directory segment, for the screens' directory browser.
#pragma once

#include <string>
#include <vector>

namespace qor::tools {

// Exit statuses of qorlocaldir besides 0.
inline constexpr int kLocalDirUsage = 1, kLocalDirNoSegment = 4, kLocalDirNoAttach = 5, kLocalDirNoSemaphore = 6,
                     kLocalDirLockFailed = 7, kLocalDirNoAgent = 50;

// qorlocaldir HOST DIRECTORY SEGMENT-KEY SEMAPHORE-KEY debug|nodebug.
// `args` is the whole argument vector (argument 0 included).
int localdir_main(const std::vector<std::string>& args);

}  // namespace qor::tools
