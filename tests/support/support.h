#pragma once
// Umbrella header of the test fixtures; each fixture has its own header here.
