// Installer files the installer must refuse, one table for every reader of
// them: each row says how the file is made from a whole one, the first rule
// it breaks (as examine-installer names it), and whether the installer
// refuses it before any unzip runs or only once its payload is unpacked.
// examine's tests hold examine-installer to the rule; the run's tests hold
// the installer, under Info-ZIP's and busybox's unzip, to refusing the file
// before anything runs. A new way to damage a file is a new row here.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct BadInstallerFile {
    std::string what;
    // Writes the file at out.
    std::function<void(const std::string& out)> make;
    // What examine-installer says in its first line, "whole: no (RULE)",
    // bytes that are not printable shown escaped as it shows them.
    std::string first_rule;
    // Refused before any unzip runs; else once the payload is unpacked and
    // checked, before its agent zip is unpacked.
    bool before_unzip = true;
    // Run under busybox's unzip too (a row whose file busybox unpacks as
    // Info-ZIP does, or where its doing otherwise is the attack).
    bool busybox = true;
    // What the row guards: the attack or accident, and what would follow
    // were the file taken.
    std::string why;
};

// The table. Its files are made from whole, an installer file made by the
// project's builder that carries no agent zip, and bundle, that file's
// bundle zip; what the rows need besides (agent zips, keys, a bundle of the
// same size) is made in dir, which must outlive the rows.
std::vector<BadInstallerFile> bad_installer_files(const std::string& dir, const std::string& whole,
                                                  const std::string& bundle);

// The bytes of a zip that could stand as a whole payload on its own: a
// bundle, a URL file holding url and an agent zip whose agent leaves marker;
// made in dir.
std::string foreign_payload(const std::string& dir, const std::string& url, const std::string& marker);
