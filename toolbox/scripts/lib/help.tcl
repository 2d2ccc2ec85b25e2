# The help window and the browser launcher.

# Web addresses: placeholders unless the environment names real ones.
foreach {key var default} {
    web PELLOR_WEB_SITE http://www.example.com/pellor/
    support PELLOR_SUPPORT_SITE http://www.example.com/pellor/support/
} {
    if {[info exists ::env($var)] && $::env($var) ne ""} {
        set ::pellorURL($key) $::env($var)
    } else {
        set ::pellorURL($key) $default
    }
}
unset key var default

proc helpWindow {w title text links} {
    if {[winfo exists $w]} {
        foreach child [winfo children $w] {
            destroy $child
        }
    } else {
        toplevel $w
    }
    wm title $w "$title Help"
    wm iconname $w Dialog
    wm minsize $w 400 400
    raise $w

    button $w.ok -text OK -width 7 -command [list destroy $w]
    pack $w.ok -side bottom -pady 4
    frame $w.div -height 2 -borderwidth 1 -relief sunken
    pack $w.div -side bottom -fill x -pady 2
    frame $w.spacer -width 0 -height 400
    pack $w.spacer -side right
    scrollbar $w.sb -width 12 -command [list $w.text yview]
    pack $w.sb -side right -fill y
    text $w.text -relief flat -wrap word -yscrollcommand [list $w.sb set] \
        -highlightthickness 0
    pack $w.text -side left -fill both -expand 1

    $w.text insert end $text
    if {[llength $links] > 0} {
        $w.text insert end "\nSee Also:\n"
        set i 0
        foreach link $links {
            lassign $link url label
            set tag link$i
            $w.text insert end $label [list $tag]
            $w.text insert end "\n"
            $w.text tag configure $tag -foreground blue -underline 1 -spacing1 5
            $w.text tag bind $tag <Enter> [list $w.text configure -cursor hand2]
            $w.text tag bind $tag <Leave> [list $w.text configure -cursor xterm]
            $w.text tag bind $tag <Button-1> [list helpFollow $w.text $tag $url]
            incr i
        }
    }
    $w.text configure -state disabled
}

proc helpFollow {text tag url} {
    $text tag configure $tag -foreground red
    update idletasks
    helpOpenURL $url
    if {[winfo exists $text]} {
        $text tag configure $tag -foreground blue
    }
}

proc helpOpenURL {url} {
    set program [Shell_DoesBinaryExist_Prompt netscape]
    if {$program eq ""} {
        DialogWin .error "Help System Error" \
            "Could not find netscape. URLs will not be available." "" 0 OK
        return
    }
    if {[catch {exec $program -remote "openURL($url, pellor-window, raise)" \
                    >/dev/null 2>/dev/null}]} {
        if {[catch {exec $program $url >/dev/null 2>/dev/null &}]} {
            DialogWin .error "Help System Error" "Can't open $program." "" 0 OK
        }
    }
}

proc openURL {url} {
    helpOpenURL $url
}
