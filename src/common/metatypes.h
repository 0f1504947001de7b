#pragma once

// Registers the shared value types for queued connections and the remote-object link.
// Must run before the application object is created.
void registerCommonMetaTypes();
