// Selectors: the operands that choose entries by name in kesto_heal, kesto -t
// and kesto -x.
#pragma once

// A selector (trailing "/" dropped) matches a name it prefixes up to a "/" or
// the end; an empty selector matches everything.
bool selector_matches(const char* selector, const char* name);
// True at the first matching selector; always true without selectors.
bool entry_selected(const char* name, char* const* selectors, int count);
