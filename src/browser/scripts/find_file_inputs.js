(function(){var out=[];var idx=0;
function visible(el){try{var cs=getComputedStyle(el);if(cs.display==='none'||cs.visibility==='hidden'||parseFloat(cs.opacity)===0)return false;
var r=el.getBoundingClientRect();if(r.width===0&&r.height===0)return false;return true;}catch(e){return true;}}
function collect(root,frame){var list;try{list=root.querySelectorAll('input[type=file]');}catch(e){return;}
for(var i=0;i<list.length;i++){if(out.length>=40)return;var el=list[i];var sel=null;
if(frame===null&&el.id){sel='#'+(window.CSS&&CSS.escape?CSS.escape(el.id):el.id);}
else{try{el.setAttribute('data-brinvel-fileinput',String(idx));sel='input[data-brinvel-fileinput="'+idx+'"]';}catch(e){sel=null;}}
out.push({index:idx,selector:sel,id:el.id||null,name:el.getAttribute('name'),accept:el.getAttribute('accept'),
multiple:!!el.multiple,disabled:!!el.disabled,visible:visible(el),frame:frame});idx++;}
var all=root.querySelectorAll('*');for(var j=0;j<all.length&&j<4000;j++){if(all[j].shadowRoot)collect(all[j].shadowRoot,frame);}}
collect(document,null);
var frames=document.querySelectorAll('iframe');
for(var k=0;k<frames.length;k++){var d=null;try{d=frames[k].contentDocument;}catch(e){d=null;}
if(d)collect(d,'iframe#'+(frames[k].id||k));}
return {count:out.length,inputs:out};})()
