(function(){var out=[],idx=0,seq=Date.now().toString(36);
function visible(el){try{var cs=(el.ownerDocument.defaultView||window).getComputedStyle(el);if(cs.display==='none'||cs.visibility==='hidden'||parseFloat(cs.opacity)===0)return false;
var r=el.getBoundingClientRect();if(r.width===0&&r.height===0)return false;return true;}catch(e){return true;}}
function whole(frame,s){return frame?frame+' >>> '+s:s;}
var w=__ROOTS__(Date.now()+__BUDGET__);
for(var n=0;n<w.roots.length&&out.length<40;n++){var at=w.roots[n],list;try{list=at.root.querySelectorAll('input[type=file]');}catch(e){continue;}
for(var i=0;i<list.length&&out.length<40;i++){var el=list[i],sel=null;
if(el.id){var byId='#'+CSS.escape(el.id);if(__FIND__(whole(at.frame,byId))===el)sel=byId;}
if(sel===null){try{var mark=String(idx);if(__FIND__(whole(at.frame,'input[data-brinvel-fileinput="'+mark+'"]'))!==null&&el.getAttribute('data-brinvel-fileinput')!==mark)mark=seq+'-'+idx;
el.setAttribute('data-brinvel-fileinput',mark);sel='input[data-brinvel-fileinput="'+mark+'"]';}catch(e){sel=null;}}
out.push({index:idx,selector:sel===null?null:whole(at.frame,sel),id:el.id||null,name:el.getAttribute('name'),accept:el.getAttribute('accept'),
multiple:!!el.multiple,disabled:!!el.disabled,visible:visible(el),frame:at.frame});idx++;}}
var r={count:out.length,inputs:out};if(w.cut)r.truncated=true;if(w.shut.length)r.crossOriginFrames=w.shut;return r;})()
