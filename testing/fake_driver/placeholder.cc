// Replaced by the emulated driver.
