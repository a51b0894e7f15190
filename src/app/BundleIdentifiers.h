// The identifiers by which Pallex and Pallex-Helper find each other: the session-bus name Pallex owns while
// it runs, and the login item Pallex registers. Constants only: thread-safe.
#pragma once

namespace pallex {

// Pallex's identifier: the session-bus name of the running instance.
inline constexpr char kPallexBundleIdentifier[] = "com.quorvane.pallex2";
// Pallex-Helper's identifier: the name of its autostart entry.
inline constexpr char kPallexHelperBundleIdentifier[] = "com.quorvane.Pallex-Helper";

// The programs' names, and the bundle layout of a build tree (a directory): Pallex's executable at its top,
// Pallex-Helper's bundle four levels below it. Installed, Pallex is in bin/ and the helper in
// libexec/pallex/.
inline constexpr char kPallexDesktopEntryIdentifier[] = "com.quorvane.pallex";
inline constexpr char kPallexExecutableName[] = "pallex";
inline constexpr char kPallexHelperBundlePath[] = "Contents/Library/LoginItems/Pallex-Helper.app";
inline constexpr char kPallexHelperExecutableName[] = "pallex-helper";

}  // namespace pallex
