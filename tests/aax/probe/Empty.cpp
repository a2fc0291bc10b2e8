// The probe target needs one source; nothing is compiled.
