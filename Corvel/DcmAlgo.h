// Reference framing of tracked faces and the per-frame tracking update.
#pragma once

// ---- reference framing ------------------------------------------------------

// ---- tracking update --------------------------------------------------------
