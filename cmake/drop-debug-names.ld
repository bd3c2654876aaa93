/* Added to the linker's own layout: leaves out the debugger's name tables
   that g++ writes into every object with split debug information. */
SECTIONS { /DISCARD/ : { *(.debug_gnu_pubnames) *(.debug_gnu_pubtypes) } } INSERT AFTER .comment;
