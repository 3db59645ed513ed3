// Files as the rest of sim/ and the tests see them: the machine's system volume (C:) is a folder
// on the host, its sandbox, and ZwCreateFile can reach nothing outside it. Drivers never include
// this header; they use the Zw file routines.
//
// NT paths the volume answers to: \??\C:\x, \DosDevices\C:\x, \GLOBAL??\C:\x, \SystemRoot\x
// (C:\Windows\x) and \Device\HarddiskVolume1\x. Names are matched case-insensitively against
// what is on the host and created with the case given.
#pragma once

#include <wdm.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::files {

// The host folder kernels booted from now on use as the volume; empty (the default) makes a fresh
// temporary folder per kernel, removed at teardown unless KeepSandbox(true). A folder set here
// is never removed. The first use creates it if needed, with Windows\System32 inside.
void SetSandboxRoot(const std::filesystem::path& root);
// Keep the temporary folder of the running kernel (and later ones) at teardown, to look at the
// files a run left.
void KeepSandbox(bool keep);
// The running kernel's volume folder, made on first use (empty when no kernel runs).
std::filesystem::path SandboxRoot();

// Where an NT path lands on the host, after every check ZwCreateFile makes on the path itself
// (prefix, names, no "." or "..", no host symbolic link on the way, existing parent folder).
NTSTATUS HostPath(std::u16string_view ntPath, std::filesystem::path* hostPath);
// A file's whole content, for tests (nullopt when it cannot be read).
std::optional<std::vector<UCHAR>> ReadHostFile(std::u16string_view ntPath);
// The self-relative security descriptor a file was created with through ZwCreateFile (nullopt
// when it was created without one, or not by the machine).
std::optional<std::vector<UCHAR>> FileSecurity(std::u16string_view ntPath);
// Creates or replaces a file, making missing folders on the way (test setup).
NTSTATUS WriteHostFile(std::u16string_view ntPath, const std::vector<UCHAR>& bytes);

// Failure injection: runs at the start of every ZwCreateFile and ZwOpenFile, with the NT path
// and the caller's arguments; a failure status is returned instead of opening anything.
using CreateHook =
    std::function<NTSTATUS(std::u16string_view ntPath, ACCESS_MASK access, ULONG disposition, ULONG options)>;
void SetCreateHook(CreateHook hook);
// The next count creates fail with status (before the hook runs).
void FailNextCreates(ULONG count, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);

// Files open through handles now, with what they were opened for.
struct OpenFile {
    std::u16string ntPath;
    std::filesystem::path hostPath;
    ACCESS_MASK access; // after generic rights are mapped
    ULONG shareAccess;
    ULONG options;
    LONGLONG position; // the current position of a synchronous handle
};
std::vector<OpenFile> OpenFiles();

} // namespace sim::files
