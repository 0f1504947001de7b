#pragma once

// The operating system's own restart-after-crash registration.
namespace RestartRegistration {
// Called on a normal end so the system does not bring the program back.
void unregisterRestart();
} // namespace RestartRegistration
