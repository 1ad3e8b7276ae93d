#ifndef TOVIK_INTEGRITY_VIOLATION_HPP
#define TOVIK_INTEGRITY_VIOLATION_HPP

#include <stdexcept>
#include <string>

// Raised when an internal invariant of the search is broken. what() is the
// context (the qualified name of the operation that found the fault); the
// reason says what went wrong. to_string() is the red report a verbose training prints.
class IntegrityViolation : public std::runtime_error {
public:
    IntegrityViolation(std::string error_context, std::string reason)
        : std::runtime_error(error_context),
          error_context(std::move(error_context)),
          reason(std::move(reason)) {}

    std::string to_string() const {
        return "\033[1;31mIntegrityViolation Detected during Optimization:\n"
               "  ErrorContext: " + error_context + "\n"
               "  Reason: " + reason + "\033[0m\n";
    }

    std::string error_context;
    std::string reason;
};

#endif
