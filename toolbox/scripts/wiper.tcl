# The Shrink panel: lists the mounted partitions, prepares the chosen ones
# by filling their free space with wiper files, then asks the host to
# shrink the virtual disks.

proc wiper_init {g} {
    global wiperDB
    set wiperDB(g) $g
    if {[rpci "disk.wiper.enable "] eq "0"} {
        label $g.disabled -wraplength 300 -justify left -text "The shrink feature is not enabled because  one or more of the virtual hard disks of your virtual machine is not  shrinkable.\n\nThis can happen if:\n\n* One or more of your disks is  not a virtual disk or CD-ROM.\n\n* One or more of your virtual disks  is not used in independent-persistent mode or is an older virtual disk  that is not in persistent mode.\n\n* One or more of your disks are  physical disks.\n\n* One or more virtual disks had all their disk space  allocated when they were created.\n\n* Your virtual machine contains a  snapshot."
        pack $g.disabled -side top -anchor w
        return
    }
    set wiperDB(p.partitions_per_page) 7
    set wiperDB(p.grid.width) 1
    set wiperDB(p.grid.color) black
    set wiperDB(p.spacing) 2
    set wiperDB(v.wiping) 0
    wiper_fill_db

    # Whatever ends a preparation, the button comes back.
    button $g.wipe -text "Prepare to shrink" -command {
        set wiperDB(v.wiping) 1
        wiper_update_wipe_button
        try {
            wiper_wipe
        } finally {
            set wiperDB(v.wiping) 0
            wiper_update_wipe_button
        }
    }
    tabs $g.nb -width 324 -height 273 -onActivate wiper_update_wipe_button
    pack $g.nb -side top -fill both -expand 1 -padx $wiperDB(p.spacing) \
        -pady $wiperDB(p.spacing)
    set wiperDB(g.w) [$g.nb add "Supported partitions"]
    set wiperDB(g.nw) [$g.nb add "Unsupported partitions"]
    wiper_build_wipable
    wiper_build_non_wipable
    pack $g.wipe -side bottom -anchor s -padx 1 -pady 1
    wiper_update_wipe_button
}

proc wiper_fill_db {} {
    global wiperDB
    set wiperDB(v.c_pl) [Partition_Open]
    bind $wiperDB(g) <Destroy> \
        [list if {"%W" eq $wiperDB(g)} [list catch [list Partition_Close $wiperDB(v.c_pl)]]]
    set wiperDB(w.nb) 0
    set wiperDB(nw.nb) 0
    foreach handle [Partition_Split $wiperDB(v.c_pl)] {
        lassign [Partition_Prop $handle] mountPoint why type
        if {$why eq ""} {
            set i $wiperDB(w.nb)
            set wiperDB(w.p.$i.c_p) $handle
            set wiperDB(w.p.$i.mountPoint) $mountPoint
            set wiperDB(w.p.$i.wipe) 1
            incr wiperDB(w.nb)
        } else {
            set i $wiperDB(nw.nb)
            set wiperDB(nw.p.$i.mountPoint) $mountPoint
            set wiperDB(nw.p.$i.why) $why
            incr wiperDB(nw.nb)
        }
    }
}

# Pages of at most seven rows: a black-backed grid whose 1-pixel gaps show
# as lines, and page buttons when there is more than one page.
proc wiper_build_table {f kind headers emptyText} {
    global wiperDB
    set count $wiperDB($kind.nb)
    if {$count == 0} {
        label $f.empty -text $emptyText -wraplength 280 -justify left
        pack $f.empty -side top -anchor w
        return
    }
    set per $wiperDB(p.partitions_per_page)
    set pages [expr {($count + $per - 1) / $per}]
    set gw $wiperDB(p.grid.width)
    set sp $wiperDB(p.spacing)
    for {set page 0} {$page < $pages} {incr page} {
        set p [frame $f.page$page]
        set t [frame $p.table -background $wiperDB(p.grid.color)]
        pack $t -side top -fill x -padx $sp -pady $sp
        set col 0
        foreach header $headers {
            label $t.h$col -text $header -background gray60
            grid $t.h$col -row 0 -column $col -sticky nsew -padx $gw -pady $gw
            grid columnconfigure $t $col -weight 1 -uniform cols
            incr col
        }
        set first [expr {$page * $per}]
        set last [expr {min($first + $per, $count)}]
        for {set i $first} {$i < $last} {incr i} {
            set row [expr {$i - $first + 1}]
            if {$kind eq "w"} {
                checkbutton $t.c$i -variable wiperDB(w.p.$i.wipe) -onvalue 1 -offvalue 0
                label $t.m$i -text $wiperDB(w.p.$i.mountPoint) -anchor w
                grid $t.c$i -row $row -column 0 -sticky nsew -padx $gw -pady $gw
                grid $t.m$i -row $row -column 1 -sticky nsew -padx $gw -pady $gw
            } else {
                label $t.m$i -text $wiperDB(nw.p.$i.mountPoint) -anchor w
                label $t.y$i -text $wiperDB(nw.p.$i.why) -anchor w -justify left \
                    -wraplength 150
                grid $t.m$i -row $row -column 0 -sticky nsew -padx $gw -pady $gw
                grid $t.y$i -row $row -column 1 -sticky nsew -padx $gw -pady $gw
            }
        }
        if {$pages > 1} {
            set nav [frame $p.nav]
            button $nav.prev -text "< Previous" \
                -command [list wiper_switch_page $p $f.page[expr {$page - 1}]]
            label $nav.label -text "Page [expr {$page + 1}] of $pages"
            button $nav.next -text "Next >" \
                -command [list wiper_switch_page $p $f.page[expr {$page + 1}]]
            if {$page == 0} {
                $nav.prev configure -state disabled
            }
            if {$page == $pages - 1} {
                $nav.next configure -state disabled
            }
            pack $nav.next $nav.label $nav.prev -side right -padx $sp
            pack $nav -side top -anchor e -pady $sp
        }
    }
    wiper_switch_page "" $f.page0
}

proc wiper_build_wipable {} {
    global wiperDB
    wiper_build_table $wiperDB(g.w) w {"Prepare to shrink" "Mount point"} \
        "You cannot prepare to shrink any of your partition(s)."
}

proc wiper_build_non_wipable {} {
    global wiperDB
    wiper_build_table $wiperDB(g.nw) nw {"Mount point" "Explanation"} \
        "You can prepare to shrink all your partition(s)."
}

proc wiper_switch_page {old new} {
    if {$old ne ""} {
        pack forget $old
    }
    pack $new -side top -fill both -expand 1
}

proc wiper_update_wipe_button {} {
    global wiperDB
    set g $wiperDB(g)
    if {![winfo exists $g.wipe] || ![winfo exists $g.nb]} {
        return
    }
    if {[$g.nb getActiveByIndex] == 0 && !$wiperDB(v.wiping)} {
        $g.wipe configure -state normal
    } else {
        $g.wipe configure -state disabled
    }
}

proc wiper_wipe {} {
    global wiperDB
    if {$wiperDB(w.nb) == 0} {
        DialogWin .wiper_nothing "Information" \
            "You cannot prepare to shrink any of your partition(s)." "" 0 OK
        return
    }
    set chosen {}
    for {set i 0} {$i < $wiperDB(w.nb)} {incr i} {
        if {$wiperDB(w.p.$i.wipe)} {
            lappend chosen $i
        }
    }
    if {[llength $chosen] == 0} {
        DialogWin .wiper_nothing "Information" \
            "Please select the \"Supported partitions\" tab, and depress at least one check box in the \"Prepare to shrink\" column." \
            "" 0 OK
        return
    }
    set n [llength $chosen]
    set k 0
    foreach i $chosen {
        incr k
        set box [wiper_check_button $i]
        $box configure -state disabled
        set result [wiper_wipe_one $i]
        if {[winfo exists $box]} {
            $box configure -state normal
        }
        if {($result eq "error" || $result eq "abort") && $k < $n} {
            if {[DialogWin .wiper_abort "Question" \
                     "Do you want to prepare to shrink the remaining selected partitions?" \
                     "" 0 Yes No] != 0} {
                break
            }
        }
    }
    if {[DialogWin .wiper_shrink "Question" \
             "Do you want to shrink your virtual hard disk(s) now?" "" 0 Yes No] == 0} {
        update
        rpci "disk.shrink "
        DialogWin .wiper_shrinkDone "Information" "The shrink process completed." "" 0 OK
    }
}

proc wiper_check_button {i} {
    global wiperDB
    set page [expr {$i / $wiperDB(p.partitions_per_page)}]
    return $wiperDB(g.w).page$page.table.c$i
}

proc wiper_wipe_one {i} {
    global wiperDB
    set mountPoint $wiperDB(w.p.$i.mountPoint)
    set w .wiper_wipe
    catch {destroy $w}
    toplevel $w
    wm title $w "Please wait..."
    # Closing the window is Cancel: the wiper files must be released.
    wm protocol $w WM_DELETE_WINDOW {set wiperDB(wipe.abort) 1}
    frame $w.f
    pack $w.f -padx 4 -pady 4 -fill both -expand 1
    progress_bar $w.f.bar -text "Preparing to shrink \"$mountPoint\"... (__SET__%)" \
        -width 400 -height 24
    button $w.f.cancel -text Cancel -default active -command {set wiperDB(wipe.abort) 1}
    pack $w.f.bar -side top -fill x -pady 4
    pack $w.f.cancel -side top -pady 4
    set wiperDB(wipe.abort) 0

    set wiper [Wiper_Start $wiperDB(w.p.$i.c_p)]
    while 1 {
        # A window destroyed some other way cancels too.
        if {$wiperDB(wipe.abort) == 1 || ![winfo exists $w]} {
            if {[winfo exists $w]} {
                $w.f.bar configure -text "Cancelling..."
                $w.f.cancel configure -state disabled
                update
            }
            Wiper_Cancel $wiper
            if {[winfo exists $w]} {
                $w.f.cancel configure -state normal
                destroy $w
            }
            return abort
        }
        if {[catch {Wiper_Next $wiper} progress]} {
            destroy $w
            update
            if {$progress eq "error.create"} {
                set text "Unable to create a file in the \"$mountPoint\" directory.\n\nPlease check that the user who runs Pellor Tools for FreeBSD has the right to write in that directory.\n\nAlternatively, you may want to run Pellor Tools for FreeBSD as the super user (root)."
            } else {
                set text "The following error occurred: \"$progress\"."
            }
            DialogWin .wiper_error "Error" $text "" 0 OK
            return error
        }
        $w.f.bar set $progress
        update
        if {$progress >= 100} {
            destroy $w
            return
        }
    }
}
