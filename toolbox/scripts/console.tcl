# An interactive console window: a text area where commands are typed after
# a prompt and evaluated at global level, with a history, standard output
# (blue) and standard error (red) written into it while it exists.

namespace eval ::console {
    variable w ""
    variable prompt "% "
    variable history {}
    variable historyPos 0
    variable pending ""
    variable scrollId ""
}

proc console:create {w prompt title} {
    set ::console::w $w
    set ::console::prompt $prompt
    catch {destroy $w}
    toplevel $w
    wm title $w $title
    wm iconname $w $title

    menu $w.menu -tearoff 0
    $w configure -menu $w.menu
    $w.menu add cascade -label File -menu $w.menu.file -underline 0
    $w.menu add cascade -label Edit -menu $w.menu.edit -underline 0
    menu $w.menu.file -tearoff 0
    $w.menu.file add command -label "Source..." -command ::console::Source
    $w.menu.file add command -label "Save As..." -command ::console::SaveAs
    $w.menu.file add separator
    $w.menu.file add command -label Close -command [list destroy $w]
    $w.menu.file add command -label Exit -command exit
    menu $w.menu.edit -tearoff 0 -postcommand ::console::EditState
    $w.menu.edit add command -label Cut -command ::console::Cut
    $w.menu.edit add command -label Copy -command ::console::Copy
    $w.menu.edit add command -label Paste -command ::console::Paste
    $w.menu.edit add separator
    $w.menu.edit add command -label "Clear Screen" -command ::console::Clear

    scrollbar $w.sb -command [list $w.text yview]
    text $w.text -font fixed -yscrollcommand [list $w.sb set] -wrap char
    pack $w.sb -side right -fill y
    pack $w.text -side left -fill both -expand 1
    $w.text tag configure stdout -foreground blue
    $w.text tag configure stderr -foreground red
    $w.text tag configure result -foreground blue
    $w.text tag configure error -foreground red

    ::console::Bindings $w.text
    ::console::HookPuts
    bind $w <Destroy> [list ::console::Closed %W $w]
    ::console::Prompt
    focus $w.text
    return $w
}

proc ::console::Text {} {
    return $::console::w.text
}

# The input line is everything after the mark "limit".
proc ::console::Prompt {{continuation 0}} {
    set t [Text]
    if {$continuation} {
        set text [string repeat . [string length $::console::prompt]]
    } else {
        set text $::console::prompt
    }
    $t insert end $text
    $t mark set limit "end - 1 char"
    $t mark gravity limit left
    $t mark set insert end
    $t see end
}

proc ::console::Bindings {t} {
    bindtags $t [list $t Console [winfo toplevel $t] all]
    foreach {keys script} {
        {<Left> <Control-b>} {::console::Move -1}
        {<Right> <Control-f>} {::console::Move 1}
        {<BackSpace> <Control-h>} {::console::Delete -1}
        {<Delete> <Control-d>} {::console::Delete 0}
        {<Home> <Control-a>} {%W mark set insert limit}
        {<End> <Control-e>} {%W mark set insert {end - 1 char}}
        {<Control-k>} {%W delete insert {end - 1 char}}
        {<Up> <Control-p>} {::console::History -1}
        {<Down> <Control-n>} {::console::History 1}
        {<Return> <KP_Enter>} {::console::Eval}
    } {
        foreach key $keys {
            bind Console $key "$script; break"
        }
    }
    bind Console <KeyPress> {::console::Insert %A}
    bind Console <Button-1> {focus %W; %W tag remove sel 1.0 end; %W mark set anchor @%x,%y}
    bind Console <B1-Motion> {::console::Drag %W %x %y}
    bind Console <ButtonRelease-1> {::console::StopScroll}
    bind Console <Button-4> {%W yview scroll -3 units}
    bind Console <Button-5> {%W yview scroll 3 units}
}

proc ::console::Insert {char} {
    set t [Text]
    if {$char eq "" || ![string is print $char]} {
        return
    }
    if {[$t compare insert < limit]} {
        $t mark set insert end
    }
    $t insert insert $char
    $t see insert
}

proc ::console::Move {delta} {
    set t [Text]
    if {$delta < 0} {
        if {[$t compare insert > limit]} {
            $t mark set insert "insert - 1 char"
        }
    } elseif {[$t compare insert < "end - 1 char"]} {
        $t mark set insert "insert + 1 char"
    }
}

proc ::console::Delete {offset} {
    set t [Text]
    if {$offset < 0} {
        if {[$t compare insert > limit]} {
            $t delete "insert - 1 char"
        }
    } elseif {[$t compare insert >= limit]} {
        $t delete insert
    }
}

proc ::console::Line {} {
    return [[Text] get limit "end - 1 char"]
}

proc ::console::SetLine {text} {
    set t [Text]
    $t delete limit end
    $t insert limit $text
    $t mark set insert end
}

proc ::console::History {step} {
    variable history
    variable historyPos
    set n [llength $history]
    set historyPos [expr {max(0, min($n, $historyPos + $step))}]
    SetLine [lindex $history $historyPos]
}

proc ::console::Eval {} {
    variable pending
    variable history
    variable historyPos
    set t [Text]
    set line [Line]
    $t insert end "\n"
    append pending $line "\n"
    if {![info complete $pending]} {
        Prompt 1
        return
    }
    set command [string trimright $pending "\n"]
    set pending ""
    if {$command ne "" && $command ne [lindex $history end]} {
        lappend history $command
    }
    set historyPos [llength $history]
    set code [catch {uplevel #0 $command} result]
    if {$result ne ""} {
        $t insert end $result\n [expr {$code == 1 ? "error" : "result"}]
    }
    Prompt
}

proc ::console::Drag {t x y} {
    variable scrollId
    catch {$t tag remove sel 1.0 end}
    catch {$t tag add sel anchor @$x,$y}
    catch {$t tag add sel @$x,$y anchor}
    if {$y < 0 || $y > [winfo height $t]} {
        if {$scrollId eq ""} {
            set scrollId [after 50 [list ::console::AutoScroll $t $y]]
        }
    } else {
        StopScroll
    }
}

proc ::console::AutoScroll {t y} {
    variable scrollId
    set scrollId ""
    if {![winfo exists $t]} {
        return
    }
    $t yview scroll [expr {$y < 0 ? -1 : 1}] units
    set scrollId [after 50 [list ::console::AutoScroll $t $y]]
}

proc ::console::StopScroll {} {
    variable scrollId
    if {$scrollId ne ""} {
        after cancel $scrollId
        set scrollId ""
    }
}

proc ::console::EditState {} {
    set t [Text]
    set m $::console::w.menu.edit
    set hasSel [llength [$t tag ranges sel]]
    $m entryconfigure Copy -state [expr {$hasSel ? "normal" : "disabled"}]
    set inLine [expr {$hasSel && [$t compare sel.first >= limit]}]
    $m entryconfigure Cut -state [expr {$inLine ? "normal" : "disabled"}]
}

proc ::console::Copy {} {
    set t [Text]
    if {[llength [$t tag ranges sel]]} {
        clipboard clear -displayof $t
        clipboard append -displayof $t [$t get sel.first sel.last]
    }
}

proc ::console::Cut {} {
    set t [Text]
    if {[llength [$t tag ranges sel]] && [$t compare sel.first >= limit]} {
        Copy
        $t delete sel.first sel.last
    }
}

proc ::console::Paste {} {
    set t [Text]
    if {![catch {clipboard get -displayof $t} text]} {
        if {[$t compare insert < limit]} {
            $t mark set insert end
        }
        $t insert insert $text
    }
}

proc ::console::Clear {} {
    set t [Text]
    set line [Line]
    $t delete 1.0 end
    Prompt
    $t insert limit $line
}

proc ::console::Source {} {
    set name [tk_getOpenFile -title "TCL Script To Source..." \
                  -filetypes {{{TCL Scripts} {.tcl}} {{All Files} *}}]
    if {$name ne ""} {
        set code [catch {uplevel #0 [list source $name]} result]
        if {$result ne ""} {
            [Text] insert "limit linestart" $result\n [expr {$code == 1 ? "error" : "result"}]
        }
    }
}

proc ::console::SaveAs {} {
    set name [tk_getSaveFile -title "Write Screen To..." \
                  -filetypes {{{Text Files} {.txt}} {{All Files} *}}]
    if {$name eq ""} {
        return
    }
    if {[catch {open $name w} f]} {
        tk_messageBox -icon error -type ok -message "Unable to open \"$name\": $f"
        return
    }
    puts -nonewline $f [string trimright [[Text] get 1.0 end] "\n"]
    close $f
}

# While the window exists, puts to stdout and stderr writes into it.
proc ::console::HookPuts {} {
    if {[info commands ::console::tcl_puts] eq ""} {
        rename ::puts ::console::tcl_puts
        proc ::puts {args} {
            set newline 1
            set list $args
            if {[lindex $list 0] eq "-nonewline"} {
                set newline 0
                set list [lrange $list 1 end]
            }
            if {[llength $list] == 1} {
                set channel stdout
                set text [lindex $list 0]
            } elseif {[llength $list] == 2} {
                lassign $list channel text
            } else {
                return [uplevel 1 [list ::console::tcl_puts {*}$args]]
            }
            if {($channel eq "stdout" || $channel eq "stderr") &&
                $::console::w ne "" && [winfo exists $::console::w.text]} {
                if {$newline} {
                    append text "\n"
                }
                $::console::w.text insert "limit linestart" $text $channel
                $::console::w.text see end
                return
            }
            return [uplevel 1 [list ::console::tcl_puts {*}$args]]
        }
    }
}

proc ::console::Closed {window w} {
    if {$window eq $w} {
        set ::console::w ""
    }
}
