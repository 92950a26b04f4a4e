// core/ui/credits_skip.h: the credits skip. For now the cutscene-name resolver of
// --skip-to-cutscene.
#pragma once

// "credits" 1 (the short roll), "credits_100" or "full_credits" 2 (the full roll), or the
// number 1 or 2; -1 after printing "valid cutscene names:" and the names to stderr.
int credits_skip_parse(const char *text);
