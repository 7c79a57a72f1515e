// The challenge-response entries of the antispam stages; declared with the
// rest of the unit.
#pragma once
#include "filtering/challenge/SpamChallengeResponse.h"
