/* The agent's bundle description, carried inside the executable so that the
   privacy permissions belong to the agent itself. On a Mach-O build the same
   bytes go into section __TEXT,__info_plist; only the section line differs. */
    .section __info_plist,"a"
    .incbin OV_INFO_PLIST_FILE
    .section .note.GNU-stack,"",@progbits
