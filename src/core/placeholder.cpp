// Keeps kestrelon_core non-empty while it has no module of its own.
namespace kestrelon { int corePlaceholder = 0; }
